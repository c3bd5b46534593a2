#pragma once

#include "BetterAuth/KeyringHold.h"

#include <ostream>

namespace velmora::betterauth {

// How a held change ended, in the words of a failing assertion.
inline void PrintTo(const HeldOutcome& outcome, std::ostream* out)
{
    *out << (outcome.change == HeldChange::SignIn ? "sign-in " : "sign-out ")
         << (outcome.end == HeldEnd::Replaced ? "replaced" : "kept unsure");
}

} // namespace velmora::betterauth
