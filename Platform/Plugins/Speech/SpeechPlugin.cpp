// Reading answers aloud: Qt TextToSpeech, loaded when an answer is first read.
#include "Platform/Plugins/SpeechEngine.h"

#include <QTextToSpeech>

namespace velmora::plugins {

namespace {

class QtSpeechEngine final : public QObject, public SpeechEngine {
public:
    // An engine that fails while QTextToSpeech is being constructed does so before the connection
    // below exists. onFailure does not hear of that, so a caller has to ask failure() once after
    // creation.
    QtSpeechEngine(const QString& engine, std::function<void(const QString&)> onFailure)
        : m_speech(engine.isEmpty() ? new QTextToSpeech(this) : new QTextToSpeech(engine, this))
    {
        connect(m_speech, &QTextToSpeech::errorOccurred, this,
            [this, onFailure = std::move(onFailure)](QTextToSpeech::ErrorReason, const QString& text) {
                // The same state test as in failure(): an error that leaves the engine out of its
                // Error state is not passed on, so the callback and failure() agree.
                if (m_speech->state() == QTextToSpeech::Error && onFailure)
                    onFailure(text);
            });
    }

    std::optional<QString> failure() const override
    {
        if (m_speech->state() != QTextToSpeech::Error)
            return std::nullopt;
        // An empty message still gives an engaged optional, so test whether there is a value, not
        // whether the text is empty.
        return m_speech->errorString();
    }

    void say(const QString& text, double rate, double pitch) override
    {
        // Qt has no pause after an utterance; one answer is read at a time, so nothing follows it.
        m_speech->stop();
        // Rate and pitch are set before say(), so that they apply to this text from its first
        // word.
        m_speech->setRate(rate);
        m_speech->setPitch(pitch);
        m_speech->say(text);
    }

    void stop() override { m_speech->stop(QTextToSpeech::BoundaryHint::Immediate); }

private:
    // A child of this object, deleted by QObject's destructor; it must not be deleted by hand.
    QTextToSpeech* m_speech;
};

} // namespace

class SpeechPlugin final : public QObject, public SpeechEngineFactory {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID VELMORA_SPEECH_ENGINE_IID)
    Q_INTERFACES(velmora::plugins::SpeechEngineFactory)
public:
    std::unique_ptr<SpeechEngine> createEngine(
        const QString& engine, std::function<void(const QString&)> onFailure) override
    {
        return std::make_unique<QtSpeechEngine>(engine, std::move(onFailure));
    }
};

} // namespace velmora::plugins

#include "SpeechPlugin.moc"
