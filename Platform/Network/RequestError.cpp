/*
 * The base class copies the text for what() before the message is moved into m_message.
 */
#include "Platform/Network/RequestError.h"

namespace velmora::network {

RequestError::RequestError(Kind kind, QString message, QNetworkReply::NetworkError code)
    : std::runtime_error(message.toStdString())
    , m_kind(kind)
    , m_message(std::move(message))
    , m_code(code)
{
}

} // namespace velmora::network
