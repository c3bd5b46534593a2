#pragma once

#include "Velmora/Chat/Speaker.h"

#include <QObject>

#include <memory>

namespace velmora::plugins {
class SpeechEngine;
}

namespace velmora::chat {

// The desktop's speech engine through Qt TextToSpeech (on Linux the speech-dispatcher plugin). The
// engine, and the library with it, is loaded on first use. When it cannot start, one line says so,
// naming speech-dispatcher, and the speaker stays silent from then on instead of trying again for
// every answer.
class QtSpeaker final : public QObject, public Speaker {
    Q_OBJECT
public:
    // An empty engine name takes Qt's default engine.
    explicit QtSpeaker(QString engine = {}, QObject* parent = nullptr);
    ~QtSpeaker() override;

    bool isAvailable() override;
    void speak(const Utterance& utterance) override;
    void stopSpeaking() override;

    // The line printed when no engine answered, empty while none was printed.
    QString unavailableReason() const { return m_unavailableReason; }

private:
    bool ensureEngine();
    void markUnavailable(const QString& detail);

    QString m_engineName;
    std::unique_ptr<plugins::SpeechEngine> m_engine;
    bool m_failed = false;
    QString m_unavailableReason;
};

} // namespace velmora::chat
