#include "Platform/Widgets/AnchoredPopover.h"

#include "Platform/Widgets/AnchoredPopoverPanel.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLayout>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <algorithm>

namespace velmora::widgets {

namespace {

// A press on the anchor this soon after a self-dismissal is the click that caused it.
constexpr qint64 kSelfDismissPressWindowMs = 400;

bool fitsInside(const QRect& frame, const QRect& visible)
{
    return frame.x() >= visible.x() && frame.y() >= visible.y()
        && frame.x() + frame.width() <= visible.x() + visible.width()
        && frame.y() + frame.height() <= visible.y() + visible.height();
}

} // namespace

AnchoredPopover::AnchoredPopover(QWidget* anchor, QObject* parent)
    : QObject(parent ? parent : anchor)
    , m_anchor(anchor)
{
    connect(
        qApp, &QGuiApplication::applicationStateChanged, this, &AnchoredPopover::onApplicationStateChanged);
}

void AnchoredPopover::updateEventFilter()
{
    // Our own windows' clicks, the anchor window's moves and the anchor's showing pass through an
    // application-wide filter, installed only while it has something to watch: many popovers may
    // exist at once (one per row of a list), few are shown.
    const bool needed = m_presented || m_eatRelease
        || (m_sinceSelfDismiss.isValid() && m_sinceSelfDismiss.elapsed() < kSelfDismissPressWindowMs);
    if (needed == m_filterInstalled)
        return;
    m_filterInstalled = needed;
    if (needed)
        qApp->installEventFilter(this);
    else
        qApp->removeEventFilter(this);
}

AnchoredPopover::~AnchoredPopover()
{
    if (m_filterInstalled)
        qApp->removeEventFilter(this);
    delete m_panel.data();
    delete m_pendingContent.data();
}

void AnchoredPopover::setPresented(bool presented)
{
    if (m_presented == presented) {
        if (presented)
            presentPanel();
        return;
    }
    m_presented = presented;
    if (presented)
        presentPanel();
    else
        hidePanel();
    updateEventFilter();
    Q_EMIT presentedChanged(presented);
}

void AnchoredPopover::setContentWidget(QWidget* content)
{
    if (m_panel) {
        m_panel->setContentWidget(content);
        refreshPanel();
        // Content made as the panel opens (its owners build it on presentedChanged) takes the keys as
        // content shown with the panel does: the content it replaces goes, and the keys with it.
        if (m_panel->isVisible())
            focusContent();
        return;
    }
    if (m_pendingContent && m_pendingContent != content)
        delete m_pendingContent.data();
    m_pendingContent = content;
    if (content)
        content->hide();
}

QWidget* AnchoredPopover::contentWidget() const
{
    return m_panel ? m_panel->contentWidget() : m_pendingContent.data();
}

void AnchoredPopover::setPreferredDirection(Direction direction)
{
    m_preferredDirection = direction;
    refreshPanel();
}

void AnchoredPopover::setEdgeInset(int inset)
{
    m_edgeInset = inset;
    refreshPanel();
}

void AnchoredPopover::setCornerRadius(int radius)
{
    m_cornerRadius = radius;
    if (m_panel)
        m_panel->setCornerRadius(radius);
}

QWidget* AnchoredPopover::panel() const
{
    return m_panel;
}

bool AnchoredPopover::popupMode() const
{
    // The level chooses the window's role. A Qt pop-up takes the keyboard without activating and closes on
    // any click outside it, in our windows and, through its pointer grab, in others: exactly a key panel
    // dismissed by outside clicks. Every other combination is a tool window watched by our own filter.
    return m_level >= PopUpMenuLevel && m_canBecomeKey && m_dismissOnOutsideClick;
}

void AnchoredPopover::makePanelIfNeeded()
{
    if (m_panel || !m_anchor)
        return;
    auto* panel = new AnchoredPopoverPanel(m_anchor->window(), popupMode(), m_canBecomeKey);
    panel->setObjectName(QStringLiteral("AnchoredPopoverPanel"));
    panel->setCornerRadius(m_cornerRadius);
    panel->setNoReplayFor(m_anchor);
    connect(panel, &AnchoredPopoverPanel::escapePressed, this, [this] {
        if (m_dismissOnEsc)
            dismiss();
    });
    connect(panel, &AnchoredPopoverPanel::hidden, this, &AnchoredPopover::onPanelHidden);
    connect(panel, &AnchoredPopoverPanel::deactivated, this, [this] {
        if (m_presented && m_canBecomeKey)
            dismiss();
    });
    connect(panel, &AnchoredPopoverPanel::contentSizeChanged, this, &AnchoredPopover::refreshPanel,
        Qt::QueuedConnection);
    m_panel = panel;
    if (m_pendingContent) {
        panel->setContentWidget(m_pendingContent);
        m_pendingContent = nullptr;
    }
}

void AnchoredPopover::presentPanel()
{
    if (m_panel && m_panel->isVisible())
        return;
    if (!m_anchor || !m_anchor->isVisible())
        return; // shown when a later update finds the anchor in a window
    makePanelIfNeeded();
    if (!m_panel)
        return;
    m_panel->setEscapeEnabled(m_dismissOnEsc);
    refreshPanel();
    m_panel->show();
    if (m_panel->allowsKeyFocus() && !popupMode()) {
        m_panel->raise();
        m_panel->activateWindow();
    }
    focusContent();
}

void AnchoredPopover::focusContent()
{
    QWidget* content = m_panel ? m_panel->contentWidget() : nullptr;
    if (!content || !m_panel->allowsKeyFocus())
        return;
    // The first control of the content takes the keys, as in a menu or a dialog.
    QWidget* target = content->focusWidget();
    for (QWidget* w = content; !target && w;) {
        if ((w == content || w->isVisibleTo(content)) && (w->focusPolicy() & Qt::TabFocus))
            target = w;
        w = w->nextInFocusChain();
        if (w == content || (w && !content->isAncestorOf(w)))
            break;
    }
    (target ? target : content)->setFocus(Qt::PopupFocusReason);
}

void AnchoredPopover::refreshPanel()
{
    if (!m_panel)
        return;
    m_panel->setCornerRadius(m_cornerRadius);
    if (m_panel->layout())
        m_panel->layout()->activate();
    const QSize size = m_panel->sizeHint().expandedTo(QSize(1, 1));
    const std::optional<QRect> frame = panelFrame(size, m_panel->minimumSizeHint());
    if (frame && *frame != m_panel->geometry())
        m_panel->setGeometry(*frame);
    else if (!frame && m_panel->size() != size)
        m_panel->resize(size);
}

void AnchoredPopover::hidePanel()
{
    m_eatRelease = false;
    if (!m_panel || !m_panel->isVisible())
        return;
    m_hidingOurselves = true;
    m_panel->hide();
    m_hidingOurselves = false;
}

void AnchoredPopover::dismiss()
{
    m_sinceSelfDismiss.start();
    setPresented(false);
    updateEventFilter();
    QTimer::singleShot(kSelfDismissPressWindowMs + 50, this, &AnchoredPopover::updateEventFilter);
    Q_EMIT dismissed();
}

void AnchoredPopover::onPanelHidden()
{
    // A pop-up that Qt closed (a click outside it) is a dismissal of its own.
    if (m_hidingOurselves || !m_presented)
        return;
    dismiss();
}

void AnchoredPopover::onApplicationStateChanged(Qt::ApplicationState state)
{
    // X11 shows us no click in another application; our losing the activation stands for it.
    if (state != Qt::ApplicationActive && m_presented && m_dismissOnOutsideClick && m_panel
        && m_panel->isVisible() && !popupMode())
        dismiss();
}

QRect AnchoredPopover::anchorGlobalRect() const
{
    if (!m_anchor)
        return {};
    return QRect(m_anchor->mapToGlobal(QPoint(0, 0)), m_anchor->size());
}

bool AnchoredPopover::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
        if (!m_anchor)
            break;
        const auto* mouse = static_cast<QMouseEvent*>(event);
        const QPoint global = mouse->globalPosition().toPoint();
        const bool onAnchor = m_anchor->isVisible() && anchorGlobalRect().contains(global);
        if (m_presented && m_panel && m_panel->isVisible()) {
            if (popupMode() || !m_dismissOnOutsideClick || m_panel->frameGeometry().contains(global)
                || m_panel->madeBeforeShown(*mouse))
                break;
            dismiss();
            if (onAnchor) {
                m_eatRelease = true;
                return true;
            }
            break;
        }
        if (!m_presented && onAnchor && m_sinceSelfDismiss.isValid()
            && m_sinceSelfDismiss.elapsed() < kSelfDismissPressWindowMs) {
            m_sinceSelfDismiss.invalidate();
            m_eatRelease = true;
            return true;
        }
        break;
    }
    case QEvent::MouseButtonRelease:
        if (m_eatRelease) {
            m_eatRelease = false;
            QMetaObject::invokeMethod(this, &AnchoredPopover::updateEventFilter, Qt::QueuedConnection);
            return true;
        }
        break;
    case QEvent::Show:
        if (m_presented && m_anchor && watched == m_anchor.data() && !(m_panel && m_panel->isVisible()))
            QMetaObject::invokeMethod(this, &AnchoredPopover::presentPanel, Qt::QueuedConnection);
        break;
    case QEvent::Move:
    case QEvent::Resize:
        if (m_presented && m_anchor && (watched == m_anchor->window() || watched == m_anchor.data()))
            refreshPanel();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

std::optional<QRect> AnchoredPopover::panelFrame(QSize size, QSize minimum) const
{
    if (!m_anchor || !m_anchor->isVisible())
        return std::nullopt;
    QScreen* screen = m_anchor->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect visible = screen ? screen->availableGeometry() : QRect();
    const QWidget* window = m_anchor->window();
    const AnchorWindow decorated { window->frameGeometry(), window->geometry() };
    return panelFrame(
        anchorGlobalRect(), size, minimum, visible, m_preferredDirection, m_edgeInset, decorated);
}

QRect AnchoredPopover::AnchorWindow::titleBar() const
{
    return QRect(frame.x(), frame.y(), frame.width(), client.y() - frame.y());
}

std::array<AnchoredPopover::Direction, 4> AnchoredPopover::fallbackOrder(Direction preferred)
{
    switch (preferred) {
    case Direction::Above:
        return { Direction::Above, Direction::Below, Direction::Trailing, Direction::Leading };
    case Direction::Below:
        return { Direction::Below, Direction::Above, Direction::Trailing, Direction::Leading };
    case Direction::Leading:
        return { Direction::Leading, Direction::Trailing, Direction::Below, Direction::Above };
    case Direction::Trailing:
        break;
    }
    return { Direction::Trailing, Direction::Leading, Direction::Below, Direction::Above };
}

QRect AnchoredPopover::candidateFrame(
    Direction direction, const QRect& anchor, QSize size, const QRect& visible, int edgeInset)
{
    const int w = size.width();
    const int h = size.height();
    const int e = edgeInset;
    const int visibleRight = visible.x() + visible.width();
    const int visibleBottom = visible.y() + visible.height();
    // Above and below line the panel's left edge up with the anchor's, or its right edge with the
    // anchor's where the left would take it past the area's margin, so that it hangs from the anchor
    // rather than being pushed along the screen's edge; leading and trailing line the top edges up.
    // Along the other axis the panel stays inside the visible area.
    const int fromLeft = anchor.x() + w + e > visibleRight ? anchor.x() + anchor.width() - w : anchor.x();
    const int alignedX = std::min(std::max(fromLeft, visible.x() + e), visibleRight - w - e);
    const int alignedY = std::max(std::min(anchor.y(), visibleBottom - h - e), visible.y() + e);
    switch (direction) {
    case Direction::Above:
        return QRect(alignedX, anchor.y() - e - h, w, h);
    case Direction::Below:
        return QRect(alignedX, anchor.y() + anchor.height() + e, w, h);
    case Direction::Leading:
        return QRect(anchor.x() - w - e, alignedY, w, h);
    case Direction::Trailing:
        break;
    }
    return QRect(anchor.x() + anchor.width() + e, alignedY, w, h);
}

std::optional<QRect> AnchoredPopover::sideWhereItFits(const QRect& anchor, QSize size, QSize minimum,
    const QRect& visible, Direction preferred, int edgeInset, const QRect& keepFree)
{
    const auto fits = [&](const QRect& frame) {
        return fitsInside(frame, visible) && !(keepFree.isValid() && frame.intersects(keepFree));
    };
    for (const Direction direction : fallbackOrder(preferred)) {
        const QRect frame = candidateFrame(direction, anchor, size, visible, edgeInset);
        if (fits(frame))
            return frame;
    }
    minimum = minimum.boundedTo(size);
    if (minimum == size)
        return std::nullopt;
    // The room each side leaves the panel between the anchor, the gap and the margin.
    const int e = edgeInset;
    const int inner = visible.height() - 2 * e;
    const int across = visible.width() - 2 * e;
    for (const Direction direction : fallbackOrder(preferred)) {
        QSize room;
        switch (direction) {
        case Direction::Above:
            room = QSize(across, anchor.y() - e - (visible.y() + e));
            break;
        case Direction::Below:
            room = QSize(across, visible.y() + visible.height() - e - (anchor.y() + anchor.height() + e));
            break;
        case Direction::Leading:
            room = QSize(anchor.x() - e - (visible.x() + e), inner);
            break;
        case Direction::Trailing:
            room = QSize(visible.x() + visible.width() - e - (anchor.x() + anchor.width() + e), inner);
            break;
        }
        const QSize squeezed = size.boundedTo(room);
        if (squeezed.width() < minimum.width() || squeezed.height() < minimum.height())
            continue;
        const QRect frame = candidateFrame(direction, anchor, squeezed, visible, edgeInset);
        if (fits(frame))
            return frame;
    }
    return std::nullopt;
}

QRect AnchoredPopover::panelFrame(const QRect& anchor, QSize size, QSize minimum, const QRect& visible,
    Direction preferred, int edgeInset, const std::optional<AnchorWindow>& window)
{
    // A side clear of the anchor window's title bar first; only when none is, one over it, as a panel
    // over the title bar still stands beside its anchor, and one pushed inside may cover the anchor.
    const QRect titleBar = window ? window->titleBar() : QRect();
    if (titleBar.isValid()) {
        if (const std::optional<QRect> frame
            = sideWhereItFits(anchor, size, minimum, visible, preferred, edgeInset, titleBar))
            return *frame;
    }
    if (const std::optional<QRect> frame
        = sideWhereItFits(anchor, size, minimum, visible, preferred, edgeInset, QRect()))
        return *frame;
    // Nothing fits: keep the preferred side and push the panel inside, the top-left corner winning
    // when the panel is larger than the area.
    QRect frame = candidateFrame(preferred, anchor, size, visible, edgeInset);
    const int e = edgeInset;
    int x = frame.x();
    int y = frame.y();
    if (visible.x() + e > x)
        x = visible.x() + e;
    if (visible.x() + visible.width() - e < x + frame.width())
        x = visible.x() + visible.width() - frame.width() - e;
    if (visible.y() + visible.height() - e < y + frame.height())
        y = visible.y() + visible.height() - frame.height() - e;
    if (visible.y() + e > y)
        y = visible.y() + e;
    frame.moveTo(x, y);
    return frame;
}

} // namespace velmora::widgets
