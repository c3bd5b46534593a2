#include "Platform/Widgets/ScreenFit.h"

#include <QEvent>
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
