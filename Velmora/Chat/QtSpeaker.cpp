#include "Velmora/Chat/QtSpeaker.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/Log.h"

#include <QTextToSpeech>

namespace velmora::chat {

Speaker::~Speaker() = default;

QtSpeaker::QtSpeaker(QString engine, QObject* parent)
    : QObject(parent)
    , m_engineName(std::move(engine))
{
}

QtSpeaker::~QtSpeaker() = default;

bool QtSpeaker::ensureEngine()
{
    if (m_failed)
        return false;
    if (m_engine)
        return true;
    m_engine = m_engineName.isEmpty() ? new QTextToSpeech(this) : new QTextToSpeech(m_engineName, this);
    connect(m_engine, &QTextToSpeech::errorOccurred, this,
        [this](QTextToSpeech::ErrorReason, const QString& text) {
            if (m_engine && m_engine->state() == QTextToSpeech::Error)
                markUnavailable(text);
        });
    if (m_engine->state() == QTextToSpeech::Error) {
        QString detail = m_engine->errorString();
        if (detail.isEmpty())
            detail = QStringLiteral("engine \"%1\" did not start").arg(m_engineName);
        markUnavailable(detail);
        return false;
    }
    return true;
}

void QtSpeaker::markUnavailable(const QString& detail)
{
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
    // Qt has no pause after an utterance; one answer is spoken at a time, so nothing follows it.
    m_engine->stop();
    m_engine->setRate(utterance.rate);
    m_engine->setPitch(utterance.pitch);
    m_engine->say(utterance.text);
}

void QtSpeaker::stopSpeaking()
{
    if (m_engine && !m_failed)
        m_engine->stop(QTextToSpeech::BoundaryHint::Immediate);
}

} // namespace velmora::chat
