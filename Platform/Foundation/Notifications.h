#pragma once

#include <QLatin1StringView>

// Names of the notifications that windows and subsystems exchange through the default
// NotificationCenter, and the keys of their user info.
namespace velmora::foundation::Notifications {

// Selected text captured by a bot's chat hot key: eventId, convId, text, sourceAppName,
// sourceBundleId. The "Send" form asks the chat screen to send it at once.
inline constexpr QLatin1StringView QuickChatSelectedText { "QuickChatSelectedText" };
inline constexpr QLatin1StringView QuickChatSendSelectedText { "QuickChatSendSelectedText" };

// Typing in place mirrors its stream into the chat screen: Start and End carry convId, Delta
// carries delta; the End of a run that failed also carries error, why in the user's words.
inline constexpr QLatin1StringView TypingInPlaceMirrorStart { "TypingInPlaceMirrorStart" };
inline constexpr QLatin1StringView TypingInPlaceMirrorDelta { "TypingInPlaceMirrorDelta" };
inline constexpr QLatin1StringView TypingInPlaceMirrorEnd { "TypingInPlaceMirrorEnd" };

inline constexpr QLatin1StringView BetterAuthSessionChanged { "BetterAuthSessionChanged" };
inline constexpr QLatin1StringView BetterAuthSignedOut { "BetterAuthSignedOut" };
inline constexpr QLatin1StringView BetterAuthLoginRequestedFromChat { "BetterAuthLoginRequestedFromChat" };

inline constexpr QLatin1StringView ToMain { "toMain" };

namespace Keys {
inline constexpr QLatin1StringView EventId { "eventId" };
inline constexpr QLatin1StringView ConvId { "convId" };
inline constexpr QLatin1StringView Text { "text" };
inline constexpr QLatin1StringView SourceAppName { "sourceAppName" };
inline constexpr QLatin1StringView SourceBundleId { "sourceBundleId" };
inline constexpr QLatin1StringView Delta { "delta" };
inline constexpr QLatin1StringView Error { "error" };
} // namespace Keys

} // namespace velmora::foundation::Notifications
