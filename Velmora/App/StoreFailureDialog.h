#pragma once

namespace velmora::app {

// Shows why the store cannot be opened in a message box before the program ends, when there is a
// display to show it on.
void installStoreFailureDialog();

// As the program quits: saves what the store still holds back (a full disk kept exchanges pending);
// when that fails, says so and offers to try again until the user gives up on them.
void saveStoreBeforeQuit();

} // namespace velmora::app
