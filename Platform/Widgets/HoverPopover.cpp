/*
 * Sets up an anchored popover as a passive hint that takes no key focus, ignores outside clicks
 * and Esc, and passes on its presentedChanged signal.
 */
#include "Platform/Widgets/HoverPopover.h"

namespace velmora::widgets {

// Without a parent the anchor owns this object, which owns the popover.
HoverPopover::HoverPopover(QWidget* anchor, AnchoredPopoverDirection preferredEdge, QObject* parent)
    : QObject(parent ? parent : anchor)
    , m_popover(new AnchoredPopover(anchor, this))
{
    m_popover->setPreferredDirection(preferredEdge);
    m_popover->setEdgeInset(4);
    m_popover->setCornerRadius(8);
    m_popover->setLevel(AnchoredPopover::StatusLevel);
    m_popover->setCanBecomeKey(false);
    m_popover->setDismissOnOutsideClick(false);
    m_popover->setDismissOnEsc(false);
    connect(m_popover, &AnchoredPopover::presentedChanged, this, &HoverPopover::presentedChanged);
}

} // namespace velmora::widgets
