#pragma once

#include "Packages/TollwickLog/TollwickLog.h"

namespace velmora::tollwick {

// The updater's log, switched on at launch; its switch is the updater's alone.
using TollwickLog = tollwicklog::SwitchedLog<struct UpdaterLogOwner>;

} // namespace velmora::tollwick
