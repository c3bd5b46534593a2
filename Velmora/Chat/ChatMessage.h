#pragma once

#include <QString>
#include <QUuid>

#include <optional>

namespace velmora::chat {

// One live message of the chat screen: what the chat appended since its last reload (the exchange
// being sent and its streamed answer, error replies, mirrored typing-in-place exchanges).
struct ChatMessage {
    enum class Sender { user, assistant };

    QUuid id;
    Sender sender = Sender::user;
    QString text;
    bool isStreaming = false;
    // The name of the other bot whose answer this is (agent runs); none otherwise.
    std::optional<QString> viaAgent;
    // The text says why an answer did not come (the request failed), as the store keeps it.
    bool isFailure = false;

    bool operator==(const ChatMessage&) const = default;

    static ChatMessage make(
        Sender sender, QString text, bool isStreaming = false, std::optional<QString> viaAgent = std::nullopt)
    {
        return { QUuid::createUuid(), sender, std::move(text), isStreaming, std::move(viaAgent) };
    }
};

} // namespace velmora::chat
