/*
 * Speaks texts through an engine that a plugin's factory creates. Availability checks and speech
 * both pass through ensureEngine(), which leaves either a usable engine or a failure flag that no
 * later call clears.
 */
#include "Velmora/Chat/QtSpeaker.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Plugins.h"
#include "Platform/Plugins/SpeechEngine.h"

namespace velmora::chat {

Speaker::~Speaker() = default;

QtSpeaker::QtSpeaker(QString engine, QObject* parent)
    : QObject(parent)
    , m_engineName(std::move(engine))
{
}

// Defined here because destroying the unique_ptr needs the complete SpeechEngine type, which the
// header only forward-declares.
QtSpeaker::~QtSpeaker() = default;

bool QtSpeaker::ensureEngine()
{
    // Tested before m_engine, since an engine that failed stays in m_engine and would otherwise
    // pass as usable.
    if (m_failed)
        return false;
    if (m_engine)
        return true;
    QString whyNot;
    auto* factory = foundation::Plugins::load<plugins::SpeechEngineFactory>(plugins::kSpeechPlugin, &whyNot);
    if (!factory) {
        markUnavailable(whyNot);
        return false;
    }
    m_engine = factory->createEngine(m_engineName, [this](const QString& text) { markUnavailable(text); });
    if (const std::optional<QString> failure = m_engine->failure()) {
        QString detail = *failure;
        if (detail.isEmpty())
            detail = QStringLiteral("engine \"%1\" did not start").arg(m_engineName);
        markUnavailable(detail);
        return false;
    }
    return true;
}

void QtSpeaker::markUnavailable(const QString& detail)
{
    // The first reason wins: a failure that arrives through the callback and again from failure()
    // is logged once.
    if (m_failed)
        return;
    m_failed = true;
    m_unavailableReason = foundation::LF(QStringLiteral("speech_unavailable_format"), { detail });
    foundation::diag(QStringLiteral("[SPEECH] ") + m_unavailableReason);
}

bool QtSpeaker::isAvailable()
{
    return ensureEngine();
}

void QtSpeaker::speak(const Utterance& utterance)
{
    if (utterance.text.isEmpty() || !ensureEngine())
        return;
    m_engine->say(utterance.text, utterance.rate, utterance.pitch);
}

void QtSpeaker::stopSpeaking()
{
    // Tests the members directly, so that stopping never loads the plugin.
    if (m_engine && !m_failed)
        m_engine->stop();
}

} // namespace velmora::chat
