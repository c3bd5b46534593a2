#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>

namespace velmora::widgets {

class AnchoredPopoverPanel;

// The side of the anchor a popover opens on. Leading is always the left side and trailing the right
// one, whatever the layout direction.
enum class AnchoredPopoverDirection { Above, Below, Leading, Trailing };

// A small frameless floating panel beside an anchor widget, in place of a system popover: no arrow,
// rounded corners, optional key focus. It tries the preferred side of the anchor first and the other
// sides after it, keeps a margin to the screen's available area, and dismisses itself on a click
// outside it, on Escape, or when it loses activation.
//
// The owner shows and hides it through `presented`; the popover's own dismissals also emit
// `dismissed()`, the owner hiding it does not.
class AnchoredPopover final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool presented READ isPresented WRITE setPresented NOTIFY presentedChanged)
public:
    using Direction = AnchoredPopoverDirection;

    // Window levels the panel may stand on: above its window as a pop-up menu, or as a tool window
    // that only stays above its own window (a detail card beside a list).
    enum Level { StatusLevel = 25, PopUpMenuLevel = 101 };

    // The panel becomes a transient window of the anchor's window. The popover belongs to `anchor`
    // unless a parent is given.
    explicit AnchoredPopover(QWidget* anchor, QObject* parent = nullptr);
    ~AnchoredPopover() override;

    QWidget* anchor() const { return m_anchor; }

    bool isPresented() const { return m_presented; }
    void setPresented(bool presented);

    // The content shown inside the panel. The panel takes ownership; the panel's size follows the
    // content's size hint (at least 1 x 1).
    void setContentWidget(QWidget* content);
    QWidget* contentWidget() const;

    Direction preferredDirection() const { return m_preferredDirection; }
    void setPreferredDirection(Direction direction);
    int edgeInset() const { return m_edgeInset; }
    void setEdgeInset(int inset);
    bool dismissOnOutsideClick() const { return m_dismissOnOutsideClick; }
    void setDismissOnOutsideClick(bool on) { m_dismissOnOutsideClick = on; }
    bool dismissOnEsc() const { return m_dismissOnEsc; }
    void setDismissOnEsc(bool on) { m_dismissOnEsc = on; }
    int cornerRadius() const { return m_cornerRadius; }
    void setCornerRadius(int radius);
    // Level and key focus shape the window when it is first made; later changes do not reach it.
    int level() const { return m_level; }
    void setLevel(int level) { m_level = level; }
    bool canBecomeKey() const { return m_canBecomeKey; }
    void setCanBecomeKey(bool can) { m_canBecomeKey = can; }

    // The panel window, once it was made (for placement checks and screenshots).
    QWidget* panel() const;

    // Closes the panel as its own dismissals do: `presented` turns false, then `dismissed()`.
    void dismiss();

    // Where the panel of that size (which can do with `minimum`) goes now, in global (y-down) screen
    // coordinates; none while the anchor is gone or not shown.
    std::optional<QRect> panelFrame(QSize size, QSize minimum) const;
    std::optional<QRect> panelFrame(QSize size) const { return panelFrame(size, size); }

    // Placement rules, in Qt's global coordinates (y grows downward). `visible` is the available
    // geometry of the anchor's screen.
    //
    // The anchor's window as the window manager decorates it: `frame` is its frame geometry, `client`
    // its own area. The strip of the frame above the client area is the title bar, which a panel must
    // leave free (the user drags the window by it, and a panel there looks torn from its button).
    struct AnchorWindow {
        QRect frame;
        QRect client;
        QRect titleBar() const;
    };
    static std::array<Direction, 4> fallbackOrder(Direction preferred);
    static QRect candidateFrame(
        Direction direction, const QRect& anchor, QSize size, const QRect& visible, int edgeInset);
    // The first side, in the fallback order, where the panel fits whole. Content that can do with less
    // (`minimum` smaller than `size`, a list that scrolls) that fits whole on no side is squeezed to
    // the room of the first side that gives it at least its minimum, so it stays beside the anchor.
    // Only when none does is the preferred side's frame pushed inside the area. A side whose frame
    // would cover the title bar of the anchor's `window` counts as one where the panel does not fit,
    // unless no side fits without covering it.
    static QRect panelFrame(const QRect& anchor, QSize size, QSize minimum, const QRect& visible,
        Direction preferred, int edgeInset, const std::optional<AnchorWindow>& window = std::nullopt);
    static QRect panelFrame(const QRect& anchor, QSize size, const QRect& visible, Direction preferred,
        int edgeInset, const std::optional<AnchorWindow>& window = std::nullopt)
    {
        return panelFrame(anchor, size, size, visible, preferred, edgeInset, window);
    }

Q_SIGNALS:
    void presentedChanged(bool presented);
    void dismissed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The whole panel on the first side where it fits, else squeezed on the first that gives it its
    // minimum; frames over `keepFree` do not fit.
    static std::optional<QRect> sideWhereItFits(const QRect& anchor, QSize size, QSize minimum,
        const QRect& visible, Direction preferred, int edgeInset, const QRect& keepFree);
    void presentPanel();
    // Gives the keys to the content of a panel that takes them.
    void focusContent();
    void refreshPanel();
    void hidePanel();
    void makePanelIfNeeded();
    bool popupMode() const;
    QRect anchorGlobalRect() const;
    void onPanelHidden();
    void onApplicationStateChanged(Qt::ApplicationState state);
    void updateEventFilter();

    QPointer<QWidget> m_anchor;
    QPointer<AnchoredPopoverPanel> m_panel;
    QPointer<QWidget> m_pendingContent;
    bool m_presented = false;
    Direction m_preferredDirection = Direction::Above;
    int m_edgeInset = 8;
    bool m_dismissOnOutsideClick = true;
    bool m_dismissOnEsc = true;
    int m_cornerRadius = 12;
    int m_level = PopUpMenuLevel;
    bool m_canBecomeKey = true;
    bool m_hidingOurselves = false;
    bool m_eatRelease = false;
    bool m_filterInstalled = false;
    // A press on the anchor that arrives right after the popover dismissed itself (the anchor's
    // window took the activation first) belongs to that dismissal and must not toggle it open again.
    QElapsedTimer m_sinceSelfDismiss;
};

} // namespace velmora::widgets
