/*
 * Assembles the desktop services for an X11 session. The hot keys, key synthesizer and
 * frontmost-app lookup can each fail to start, which gives the caller a null result and a reason.
 * They wait in locals until all three exist, so a failed start leaves nothing but the scheduler in
 * the object. The parts built last hold on to earlier ones, which fixes the order of construction.
 */
#include "Platform/Desktop/Desktop.h"

#include "Platform/Desktop/AtspiSelectedTextReader.h"
#include "Platform/Desktop/QtClipboard.h"
#include "Platform/Desktop/QtScheduler.h"
#include "Platform/Desktop/X11FrontmostApp.h"
#include "Platform/Desktop/X11HotKeyGrabber.h"
#include "Platform/Desktop/X11KeySynthesizer.h"
#include "Platform/Desktop/X11ModifierMonitor.h"

namespace velmora::desktop {

namespace {

class X11Desktop final : public Desktop {
public:
    bool init(QString* whyNot)
    {
        // whyNot may be null; the reason is then dropped and false alone reports the failure.
        auto fail = [whyNot](const char* why) {
            if (whyNot)
                *whyNot = QString::fromLatin1(why);
            return false;
        };
        m_scheduler = std::make_unique<QtScheduler>();
        auto hotKeys = X11HotKeyGrabber::create();
        if (!hotKeys)
            return fail("cannot open the display");
        auto keys = X11KeySynthesizer::create();
        if (!keys)
            return fail("the X server has no XTEST extension");
        auto frontmost = X11FrontmostApp::create();
        if (!frontmost)
            return fail("cannot open the display");
        m_hotKeys = std::move(hotKeys);
        m_keys = std::move(keys);
        m_frontmostApp = std::move(frontmost);
        m_modifierMonitor = std::make_unique<X11ModifierMonitor>();
        // Dereferences both pointers, so this must come after their assignments.
        m_selectedText = std::make_unique<AtspiSelectedTextReader>(*m_frontmostApp, *m_scheduler);
        m_clipboard = std::make_unique<QtClipboard>(*m_scheduler);
        m_available = true;
        return true;
    }
};

} // namespace

std::unique_ptr<Desktop> Desktop::createX11(QString* whyNot)
{
    auto desktop = std::make_unique<X11Desktop>();
    if (!desktop->init(whyNot))
        return nullptr;
    return desktop;
}

} // namespace velmora::desktop
