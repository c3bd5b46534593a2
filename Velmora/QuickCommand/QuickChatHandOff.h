#pragma once

#include <QString>

#include <chrono>
#include <optional>

namespace velmora::quickcommand {

// From the main window coming forward to the quick-chat notification.
inline constexpr std::chrono::milliseconds kQuickChatPostDelay { 250 };

// Brings the main window forward and, a quarter second later, posts the captured text for the bot
// `convId`: "QuickChatSendSelectedText" (sent at once) when `send`, else "QuickChatSelectedText" with
// the source application of the latest capture.
void openQuickChat(const std::optional<QString>& text, bool send, const QString& convId);

// Posts one quick-chat notification with a fresh event id; answers the id.
QString postQuickChat(const std::optional<QString>& text, bool send, const QString& convId,
    const QString& sourceBundleId, const QString& sourceAppName);

} // namespace velmora::quickcommand
