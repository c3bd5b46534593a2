#pragma once

#include "Platform/Widgets/AnchoredPopover.h"

#include <QObject>

namespace velmora::widgets {

// Content shown beside an anchor while a flag is set, as a hint that follows the pointer's hover:
// the anchored panel without key focus and without dismissals of its own, closed only by the owner.
class HoverPopover final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool presented READ isPresented WRITE setPresented NOTIFY presentedChanged)
public:
    HoverPopover(QWidget* anchor, AnchoredPopoverDirection preferredEdge, QObject* parent = nullptr);

    bool isPresented() const { return m_popover->isPresented(); }
    void setPresented(bool presented) { m_popover->setPresented(presented); }

    void setContentWidget(QWidget* content) { m_popover->setContentWidget(content); }
    QWidget* contentWidget() const { return m_popover->contentWidget(); }
    QWidget* panel() const { return m_popover->panel(); }

Q_SIGNALS:
    void presentedChanged(bool presented);

private:
    AnchoredPopover* m_popover;
};

} // namespace velmora::widgets
