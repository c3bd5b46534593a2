#pragma once

#include "Velmora/Chat/AnswerPaster.h"

#include <chrono>
#include <functional>

namespace velmora::desktop {
class Desktop;
}

namespace velmora::quickcommand {

class TypingInPlace;

// The chat's "paste last answer" on X11: hiding our window does not give the focus back, so the
// window that was active before ours is activated again (_NET_ACTIVE_WINDOW) and typing in place
// pastes the answer into it a moment later.
class PreviousAppPaster final : public chat::AnswerPaster {
public:
    static constexpr std::chrono::milliseconds kPasteDelay { 100 };

    // Defaults: the shared desktop and typing in place, and hiding the main window of the window bridge.
    explicit PreviousAppPaster(desktop::Desktop* desktop = nullptr, TypingInPlace* typing = nullptr,
        std::function<void()> hideMainWindow = {});

    bool pasteIntoPreviousApplication(const QString& text) override;

private:
    desktop::Desktop* m_desktop;
    TypingInPlace* m_typing;
    std::function<void()> m_hideMainWindow;
};

} // namespace velmora::quickcommand
