/*
 * Carries notifications about selected text and mirrored typing into the main window's chat. Each
 * handler reads its values from the user info, finds the bot by its id in the store and then
 * drives the chat view model; an unknown bot ends the handling. Quick chat events must also pass a
 * main window test and a shared gate for repeated events, and they open a new session. Mirror
 * events come as a start, deltas and an end; only the start selects the bot.
 */
#include "Velmora/MainWindow/QuickChatReceiver.h"

#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Notifications.h"
#include "Velmora/Chat/ChatSessionViewModel.h"
#include "Velmora/Chat/QuickChatEventGate.h"
#include "Velmora/MainWindow/BotStore.h"

namespace velmora::mainwindow {

using foundation::diag;
namespace Names = foundation::Notifications;
namespace Keys = foundation::Notifications::Keys;

namespace {

// A value of the user info, or `fallback` when it is missing or not a text.
QString text(const QVariantMap& userInfo, QLatin1StringView key, const QString& fallback = QString())
{
    // Nothing is converted: a number under the key gives the fallback, just as a missing key does.
    // An empty text that is present is returned as it is.
    const QVariant value = userInfo.value(QString(key));
    return value.typeId() == QMetaType::QString ? value.toString() : fallback;
}

// Lets setContext() tell an absent application name or bundle id from a given one.
std::optional<QString> noneWhenEmpty(const QString& value)
{
    return value.isEmpty() ? std::nullopt : std::optional<QString>(value);
}

} // namespace

QuickChatReceiver::QuickChatReceiver(
    BotStore& store, chat::ChatSessionViewModel& chat, std::function<bool()> isMainWindow, QObject* parent)
    : QObject(parent)
    , m_store(&store)
    , m_chat(&chat)
    , m_isMainWindow(std::move(isMainWindow))
{
    auto& center = foundation::NotificationCenter::defaultCenter();
    center.addObserver(
        Names::QuickChatSelectedText, this, [this](const QVariantMap& info) { quickChatSelectedText(info); });
    center.addObserver(Names::QuickChatSendSelectedText, this,
        [this](const QVariantMap& info) { quickChatSendSelectedText(info); });
    center.addObserver(
        Names::TypingInPlaceMirrorStart, this, [this](const QVariantMap& info) { mirrorStart(info); });
    center.addObserver(
        Names::TypingInPlaceMirrorDelta, this, [this](const QVariantMap& info) { mirrorDelta(info); });
    center.addObserver(
        Names::TypingInPlaceMirrorEnd, this, [this](const QVariantMap& info) { mirrorEnd(info); });
}

void QuickChatReceiver::quickChatSelectedText(const QVariantMap& userInfo)
{
    quickChat(userInfo, false);
}

void QuickChatReceiver::quickChatSendSelectedText(const QVariantMap& userInfo)
{
    quickChat(userInfo, true);
}

void QuickChatReceiver::quickChat(const QVariantMap& userInfo, bool send)
{
    if (!m_store || !m_chat)
        return;
    // An event without an id goes through the gate and the log under this placeholder.
    const QString eventId = text(userInfo, Keys::EventId, QStringLiteral("N/A"));
    // Tested before the gate, so a receiver outside the main window never asks the shared gate
    // about an event that another receiver may have to handle.
    if (!m_isMainWindow || !m_isMainWindow()) {
        diag(QStringLiteral("[QC_SKIP_NOT_MAIN] id=") + eventId);
        return;
    }
    if (!chat::QuickChatEventGate::shared().shouldHandle(eventId)) {
        diag(QStringLiteral("[QC_DROP_DUP] id=") + eventId);
        return;
    }
    const QString convId = text(userInfo, Keys::ConvId);
    const QString received = text(userInfo, Keys::Text);
    // The chat only takes the source application with a context, not with a text it sends.
    const QString appName = send ? QString() : text(userInfo, Keys::SourceAppName);
    const QString bundleId = send ? QString() : text(userInfo, Keys::SourceBundleId);

    chat::ChatSessionViewModel& chat = *m_chat;
    // The trigger id and the log line are set before the bot is looked up, so an event that names
    // an unknown bot leaves its trace too.
    chat.setLastTriggerId(eventId);
    const auto selected = chat.selectedSessionID();
    diag(QStringLiteral("[QC_RECV] id=%1 type=%2 vm=0x%3 pending=%4 selected=%5 len=%6")
             .arg(eventId, send ? QStringLiteral("SendSelected") : QStringLiteral("Selected"),
                 QString::number(quintptr(&chat), 16),
                 chat.pendingNewSession() ? QStringLiteral("true") : QStringLiteral("false"),
                 selected ? selected->toString() : QStringLiteral("nil"), QString::number(received.size())));

    const QUuid uuid = QUuid::fromString(convId);
    // fromString() gives a null id for a missing or malformed text, so both end here.
    if (uuid.isNull())
        return;
    const auto bot = m_store->bot(uuid);
    if (bot.isNull())
        return;
    m_store->setSelectedID(uuid);
    chat.applyBot(bot);
    // The session is started before the text is handed over, so the input or context is set on the
    // new session and not on the one that was open.
    chat.startNewSession();
    const QString trimmed = received.trimmed();
    // A text of only spaces is neither sent nor set as context, but the bot is still selected with
    // a new session and the signal below is still emitted.
    if (!trimmed.isEmpty() && send) {
        chat.setInput(trimmed);
        // After this handler has returned, as a new turn of the event loop.
        QMetaObject::invokeMethod(&chat, &chat::ChatSessionViewModel::send, Qt::QueuedConnection);
    } else if (!trimmed.isEmpty()) {
        chat.setContext(trimmed, noneWhenEmpty(appName), noneWhenEmpty(bundleId));
        chat.persistContext();
    }
    Q_EMIT chatBroughtForward();
}

void QuickChatReceiver::mirrorStart(const QVariantMap& userInfo)
{
    if (!m_store || !m_chat)
        return;
    const QUuid uuid = QUuid::fromString(text(userInfo, Keys::ConvId));
    // The null test follows the lookup, but both are checked before anything changes, so a bad id
    // leaves the selection and the chat as they were.
    const auto bot = m_store->bot(uuid);
    if (uuid.isNull() || bot.isNull())
        return;
    m_store->setSelectedID(uuid);
    // Unlike quickChat(), this starts no session itself and emits no chatBroughtForward().
    m_chat->adoptBot(bot);
    m_chat->mirrorStart(text(userInfo, Keys::Text), bot);
}

void QuickChatReceiver::mirrorDelta(const QVariantMap& userInfo)
{
    if (!m_store || !m_chat)
        return;
    const QUuid uuid = QUuid::fromString(text(userInfo, Keys::ConvId));
    if (uuid.isNull() || m_store->bot(uuid).isNull())
        return;
    // The piece is passed on untrimmed, as spaces at its ends belong to the text being put
    // together.
    m_chat->mirrorDelta(text(userInfo, Keys::Delta));
}

void QuickChatReceiver::mirrorEnd(const QVariantMap& userInfo)
{
    if (!m_store || !m_chat)
        return;
    const QUuid uuid = QUuid::fromString(text(userInfo, Keys::ConvId));
    if (uuid.isNull() || m_store->bot(uuid).isNull())
        return;
    // Without an error in the user info the chat gets an empty text.
    m_chat->mirrorEnd(true, text(userInfo, Keys::Error));
}

} // namespace velmora::mainwindow
