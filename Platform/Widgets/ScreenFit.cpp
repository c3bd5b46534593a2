#include "Platform/Widgets/ScreenFit.h"

#include "Platform/Desktop/FrameExtents.h"

#include <QEvent>
#include <QGuiApplication>
#include <QMargins>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QWidget>
#include <QWindow>

namespace velmora::widgets {

namespace {

class ScreenFitter final : public QObject {
public:
    ScreenFitter(QWidget* window)
        : QObject(window)
        , m_window(window)
        , m_wanted(window->minimumSize())
    {
        window->installEventFilter(this);
        if (window->isVisible())
            fit();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_window) {
            switch (event->type()) {
            case QEvent::Show:
                watchScreen();
                fit();
                break;
            case QEvent::ScreenChangeInternal:
                fit();
                break;
            default:
                break;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void watchScreen()
    {
        QWindow* handle = m_window->windowHandle();
        if (!handle || handle == m_watchedHandle)
            return;
        m_watchedHandle = handle;
        connect(handle, &QWindow::screenChanged, this, [this](QScreen* screen) {
            if (m_screenConnection)
                disconnect(m_screenConnection);
            if (screen)
                m_screenConnection
                    = connect(screen, &QScreen::availableGeometryChanged, this, [this] { fit(); });
            fit();
        });
        if (QScreen* screen = handle->screen())
            m_screenConnection = connect(screen, &QScreen::availableGeometryChanged, this, [this] { fit(); });
    }

    void fit()
    {
        const QSize available = availableSizeFor(m_window);
        if (available.isEmpty())
            return;
        // The frame (title bar, borders) takes its share of the screen as well.
        const QSize frame = m_window->frameGeometry().size() - m_window->geometry().size();
        const QSize room = (available - frame).expandedTo(QSize(1, 1));
        m_window->setMinimumSize(m_wanted.boundedTo(room));
        if (m_window->width() > room.width() || m_window->height() > room.height())
            m_window->resize(m_window->size().boundedTo(room));
    }

    QWidget* m_window;
    QSize m_wanted;
    QPointer<QWindow> m_watchedHandle;
    QMetaObject::Connection m_screenConnection;
};

// A window is placed before it shows, by the frame the window manager is taken to put around it. The
// window manager tells the real one once it has framed the window, on a busy desktop well after the
// window showed, and it can differ (the anchor's was not told yet either, or there was no anchor): a
// title bar above the top of the screen cannot be reached to move the window. So, from the show until
// the window is hidden, each time its margins turn out other than the ones it was placed by while it
// stands where it was put, it is moved in (and cut, where it must be) to lie whole on its screen. A
// window the user moved is left where they put it.
class FrameKeeper final : public QObject {
public:
    static constexpr const char* kName = "velmora-frame-keeper";

    explicit FrameKeeper(QWidget* window)
        : QObject(window)
        , m_window(window)
    {
        setObjectName(QString::fromLatin1(kName));
        window->installEventFilter(this);
    }

    // The window was put at `area`, its frame taken to be `assumed`.
    void placed(const QRect& area, QMargins assumed)
    {
        m_area = area;
        m_assumed = assumed;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_window) {
            switch (event->type()) {
            case QEvent::Show:
                if (!m_listening && m_window->windowHandle()) {
                    m_listening = true;
                    desktop::frameextents::whenTold(m_window->windowHandle(), this, [this] { keepWhole(); });
                }
                keepWhole();
                break;
            case QEvent::Move:
            case QEvent::Resize:
                keepWhole();
                break;
            case QEvent::Hide:
                // It is placed anew when it opens again.
                if (!m_window->isVisible()) {
                    setObjectName(QString());
                    deleteLater();
                }
                break;
            default:
                break;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void keepWhole()
    {
        const QWindow* handle = m_window->windowHandle();
        if (!handle || !m_window->isVisible())
            return;
        // Asked of the window system: the widget's own idea of its frame is the one of its last move.
        const QMargins frame = handle->frameMargins();
        // Elsewhere it was moved by the user, or is still on its way to where it was put.
        if (frame == m_assumed || m_window->geometry().topLeft() != m_area.topLeft())
            return;
        m_assumed = frame;
        const QScreen* screen = handle->screen();
        if (!screen)
            return;
        const QRect available = screen->availableGeometry();
        const QRect framed = m_window->geometry().marginsAdded(frame);
        if (available.contains(framed))
            return;
        // Centred where it is, then moved in: the least move that puts it whole on the screen.
        m_area = placeOver(framed.size(), framed, available).marginsRemoved(frame);
        if (m_window->minimumWidth() > m_area.width() || m_window->minimumHeight() > m_area.height())
            m_window->setMinimumSize(m_window->minimumSize().boundedTo(m_area.size()));
        m_window->setGeometry(m_area);
    }

    QWidget* m_window;
    QRect m_area;
    QMargins m_assumed;
    bool m_listening = false;
};

} // namespace

void fitMinimumSizeToScreen(QWidget* window)
{
    new ScreenFitter(window);
}

QSize availableSizeFor(const QWidget* window)
{
    const QScreen* screen = window->screen();
    return screen ? screen->availableGeometry().size() : QSize();
}

QRect placeOver(QSize frameSize, const QRect& anchor, const QRect& available)
{
    QRect placed(QPoint(), frameSize.boundedTo(available.size()));
    placed.moveCenter(anchor.center());
    // Right and bottom first, so a window too close to the top-left corner ends inside it as well.
    if (placed.right() > available.right())
        placed.moveRight(available.right());
    if (placed.bottom() > available.bottom())
        placed.moveBottom(available.bottom());
    if (placed.left() < available.left())
        placed.moveLeft(available.left());
    if (placed.top() < available.top())
        placed.moveTop(available.top());
    return placed;
}

void placeWindowOver(QWidget* window, const QWidget* anchor)
{
    const QWidget* over = anchor && anchor->isVisible() ? anchor->window() : nullptr;
    const QScreen* screen = over ? over->screen() : window->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect available = screen->availableGeometry();
    // Asked of the window system: the widget's own idea of its frame lags behind a new show.
    const QMargins frame = over && over->windowHandle() ? over->windowHandle()->frameMargins() : QMargins();
    const QRect anchorFrame = over ? over->geometry().marginsAdded(frame) : available;
    // A minimum the screen cannot hold is cut to it, as fitMinimumSizeToScreen does once the window
    // shows; until then the window would keep it against the size given here.
    const QSize room = available.size().shrunkBy(frame).expandedTo(QSize(1, 1));
    if (window->minimumWidth() > room.width() || window->minimumHeight() > room.height())
        window->setMinimumSize(window->minimumSize().boundedTo(room));
    // Until it first shows, a window that nobody resized takes its size hint.
    QSize size = window->testAttribute(Qt::WA_Resized) ? window->size() : window->sizeHint();
    size = size.expandedTo(window->minimumSize());
    const QRect placed = placeOver(size.grownBy(frame), anchorFrame, available);
    // Placed by its own area, the frame around it: a position given for the frame is read one way
    // before Qt has seen the window framed and another way after.
    const QRect area = placed.marginsRemoved(frame);
    window->setGeometry(area);
    auto* keeper = static_cast<FrameKeeper*>(
        window->findChild<QObject*>(QString::fromLatin1(FrameKeeper::kName), Qt::FindDirectChildrenOnly));
    if (!keeper)
        keeper = new FrameKeeper(window);
    keeper->placed(area, frame);
}

QScrollArea* scrollableWhenCramped(QWidget* content)
{
    auto* area = new QScrollArea;
    area->setObjectName(content->objectName() + QStringLiteral("Scroller"));
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setFocusPolicy(Qt::NoFocus);
    area->setBackgroundRole(QPalette::Window);
    area->setWidget(content);
    return area;
}

} // namespace velmora::widgets
