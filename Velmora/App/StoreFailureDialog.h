#pragma once

namespace velmora::app {

// Shows why the store cannot be opened in a message box before the program ends, when there is a
// display to show it on.
void installStoreFailureDialog();

} // namespace velmora::app
