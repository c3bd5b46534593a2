/*
 * Passes captured text to the chat as a notification, after bringing the main window forward. The
 * source application is read from the shared capture manager first, then the post is queued on the
 * desktop's scheduler with its own copies of all values.
 */
#include "Velmora/QuickCommand/QuickChatHandOff.h"

#include "Platform/Desktop/Desktop.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Notifications.h"
#include "Velmora/MainWindow/WindowBridge.h"
#include "Velmora/QuickCommand/StartupPasteboardManager.h"

#include <QUuid>

namespace velmora::quickcommand {

namespace N = foundation::Notifications;

void openQuickChat(const std::optional<QString>& text, bool send, const QString& convId)
{
    const auto& capture = StartupPasteboardManager::shared();
    // Read now and not when the timer fires: a new capture within the 250 ms would replace these
    // fields.
    const QString bundleId = capture.currentSourceBundleId.value_or(QString());
    const QString appName = capture.currentSourceAppName.value_or(QString());
    mainwindow::WindowBridge::shared().bringUpMainWindow();
    desktop::Desktop::shared().scheduler().after(
        kQuickChatPostDelay, nullptr, [=] { postQuickChat(text, send, convId, bundleId, appName); });
}

QString postQuickChat(const std::optional<QString>& text, bool send, const QString& convId,
    const QString& sourceBundleId, const QString& sourceAppName)
{
    const QString eventId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    // Absent text is posted as an empty string, so the text key is present in either case.
    const QString body = text.value_or(QString());
    const QString name = send ? QString(N::QuickChatSendSelectedText) : QString(N::QuickChatSelectedText);
    foundation::diag(
        QStringLiteral("[QC_POST] id=%1 name=%2 conv=%3 len=%4").arg(eventId, name, convId).arg(body.size()));
    QVariantMap info { { N::Keys::EventId, eventId }, { N::Keys::ConvId, convId }, { N::Keys::Text, body } };
    // The source keys go only with the variant that is not sent at once; readers of the other must
    // not expect them.
    if (!send) {
        info.insert(N::Keys::SourceBundleId, sourceBundleId);
        info.insert(N::Keys::SourceAppName, sourceAppName);
    }
    foundation::NotificationCenter::defaultCenter().post(name, info);
    return eventId;
}

} // namespace velmora::quickcommand
