#pragma once

#include <QString>

#include <memory>

namespace velmora::chat {

// Types an answer into the application the user worked in before ours, for the chat's "paste last
// answer". The chat cannot reach the window or typing in place itself (they sit above it), so start-up
// installs the implementation; until then, and in tests that install a recorder, calls go to the
// installed object, by default one that pastes nothing.
class AnswerPaster {
public:
    virtual ~AnswerPaster();

    // Hides the main window, brings back the window that was active before ours and pastes `text`
    // into it a moment later. False, with nothing pasted, when there is no such window.
    virtual bool pasteIntoPreviousApplication(const QString& text) = 0;

    static AnswerPaster& installed();
    // nullptr puts back the one that pastes nothing. Main thread.
    static void install(std::shared_ptr<AnswerPaster> paster);
};

} // namespace velmora::chat
