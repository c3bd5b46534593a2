#pragma once

#include "Velmora/Storage/StoreOpenFailure.h"

#include <chrono>
#include <functional>

namespace velmora::app {

// Whether the program has a screen to show a window on (not the offscreen or minimal platform).
bool hasDisplay();

// Shows why the store cannot be opened in a message box before the program ends, when there is a
// display to show it on.
void installStoreFailureDialog();

// The report itself, as storage::StoreOpenFailureHandler: a message box, and while another program
// holds the file one that offers to try again and stays on screen until the store opened or the user
// quits.
void reportStoreOpenFailure(const storage::StoreOpenFailure& failure,
    const storage::StoreOpenFailure::TryAgain& tryAgain, const std::function<void()>& dismissed);

// Whether the program's end can ask the person who quit what to do: a display to ask on, and no
// termination signal (after a logout nobody may be there to answer).
bool canAskAtProgramEnd();

// Until when the program's end waits for another program that holds the data file: briefly when the
// person who quit can be asked what to do, else within the end's bound, a quarter of what is left of it
// kept for saying what could not be written.
std::chrono::steady_clock::time_point endWaitsForAnotherProgramUntil();

// As the program quits: saves what the store still holds back (a full disk or another program kept
// exchanges pending); when that fails, asks the person who quit whether to try again until they give
// up on them. False when something was not written: standard error then says exactly what.
bool saveStoreBeforeQuit();

} // namespace velmora::app
