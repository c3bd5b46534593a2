#pragma once

#include <QString>

#include <exception>

namespace velmora::quickcommand {

// What the user reads of a failed request of the chat client: the error's own text, or `fallback`
// for a failure that has none. `forLog` gets the kind and status only, since a server's message may
// echo what the user sent.
QString failureText(const std::exception_ptr& error, QString* forLog, const QString& fallback);

} // namespace velmora::quickcommand
