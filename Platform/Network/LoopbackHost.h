#pragma once

#include <QString>

namespace velmora::network {

// "localhost" in any case, or a loopback address (127.0.0.0/8, ::1): a host that plain http may
// reach without anything leaving the machine.
bool isLoopbackHost(const QString& host);

} // namespace velmora::network
