#pragma once

namespace velmora::settings {

// Hands the settings screens to the rest of the program; the application calls it once at start-up,
// after the shell's hooks exist and before the main window shows:
// - the shell's openSettings opens the settings window on a tab,
// - the shell's makeOnboarding makes the accessibility onboarding,
// - a change of the wake-up picker is applied to the running double-tap monitor.
void installSettingsHooks();

} // namespace velmora::settings
