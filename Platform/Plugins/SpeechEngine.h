#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace velmora::plugins {

// The desktop's speech engine through Qt TextToSpeech (in the plugin kSpeechPlugin). Main thread.
class SpeechEngine {
public:
    virtual ~SpeechEngine() = default;

    // None while the engine works; once it has failed, what it said (possibly nothing).
    virtual std::optional<QString> failure() const = 0;
    // Stops what is being read, then reads `text`; rate and pitch from -1 to 1.
    virtual void say(const QString& text, double rate, double pitch) = 0;
    // Stops at once, mid-word.
    virtual void stop() = 0;
};

class SpeechEngineFactory {
public:
    virtual ~SpeechEngineFactory() = default;
    // `engine` empty: Qt's default engine. `onFailure` hears of a failure after the start, with the
    // engine's message, as long as the engine lives.
    virtual std::unique_ptr<SpeechEngine> createEngine(
        const QString& engine, std::function<void(const QString&)> onFailure)
        = 0;
};

inline constexpr char kSpeechPlugin[] = "velmora-speech";

} // namespace velmora::plugins

#define VELMORA_SPEECH_ENGINE_IID "app.velmora.SpeechEngineFactory/1"
Q_DECLARE_INTERFACE(velmora::plugins::SpeechEngineFactory, VELMORA_SPEECH_ENGINE_IID)
