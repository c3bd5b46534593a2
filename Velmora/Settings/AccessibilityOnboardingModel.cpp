/*
 * The model caches the reader's trusted state and signals only when a new reading differs, so
 * repeated checks cost the view nothing.
 */
#include "Velmora/Settings/AccessibilityOnboardingModel.h"

#include "Platform/Desktop/SelectedTextReader.h"

#include <QFile>
#include <QGuiApplication>

namespace velmora::settings {

AccessibilityOnboardingModel::AccessibilityOnboardingModel(
    desktop::SelectedTextReader& reader, desktop::SessionKind session, QObject* parent)
    : QObject(parent)
    , m_reader(reader)
    , m_session(session)
    , m_authorized(reader.isTrusted(false))
{
    // Coming back from another program triggers a fresh reading, which catches a change made
    // there.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive)
            check();
    });
}

void AccessibilityOnboardingModel::appear()
{
    // Once found, the address is kept and not announced again; ":/velmora/x" becomes
    // "qrc:/velmora/x".
    if (m_guideVideo.isEmpty() && QFile::exists(kGuideVideoResource)) {
        m_guideVideo = QUrl(QStringLiteral("qrc") + kGuideVideoResource);
        Q_EMIT guideVideoChanged();
    }
    check();
}

void AccessibilityOnboardingModel::check()
{
    const bool authorized = m_reader.isTrusted(false);
    if (authorized == m_authorized)
        return;
    m_authorized = authorized;
    Q_EMIT isAuthorizedChanged();
}

void AccessibilityOnboardingModel::switchOn()
{
    if (!canSwitchOn())
        return;
    // The return value is dropped because check() reads the state again and owns the signal.
    m_reader.isTrusted(true);
    check();
}

} // namespace velmora::settings
