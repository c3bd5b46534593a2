#pragma once

#include "Packages/Tollwick/Tollwick.h"

#include <memory>

namespace velmora::storage {

// Holds the process's one updater: the application's releases of "Velmora/VelmoraApp" through
// the request proxy, checked once a day.
class TollwickHelper {
public:
    static TollwickHelper& shared();
    tollwick::Tollwick& updater() { return *m_updater; }

    static constexpr const char* kOwner = "Velmora";
    static constexpr const char* kRepo = "VelmoraApp";
    // Archives of this program for this system are named "<prefix>-<version>.tar.xz".
    static constexpr const char* kReleasePrefix = "Velmora-linux-x86_64";
    static constexpr int kCheckIntervalSeconds = 86400;

private:
    TollwickHelper();
    std::unique_ptr<tollwick::Tollwick> m_updater;
};

} // namespace velmora::storage
