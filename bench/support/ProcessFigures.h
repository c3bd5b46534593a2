#pragma once

// What a process costs, as the kernel counts it.

#include <QString>

namespace velmora::bench {

// "VmRSS" (resident now) or "VmHWM" (its peak) of a process, in MB; 0 when it cannot be read.
double memoryMb(const char* field, const QString& pid = QStringLiteral("self"));

// Processor time of the calling thread, in ms.
double threadCpuMs();

} // namespace velmora::bench
