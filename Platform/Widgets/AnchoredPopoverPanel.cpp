#include "Platform/Widgets/AnchoredPopoverPanel.h"

#include "Platform/Desktop/InputTime.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QAccessibleWidget>
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QVBoxLayout>

namespace velmora::widgets {

namespace {

Qt::WindowFlags panelFlags(bool popup, bool allowsKeyFocus)
{
    Qt::WindowFlags flags = Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint;
    if (popup)
        return flags | Qt::Popup;
    flags |= Qt::Tool;
    if (!allowsKeyFocus)
        flags |= Qt::WindowDoesNotAcceptFocus;
    return flags;
}

QPainterPath roundedPath(const QRectF& rect, qreal radius)
{
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

// The panels shown now as Qt pop-ups.
QList<QWidget*> shownPopupPanels()
{
    QList<QWidget*> panels;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->windowType() == Qt::Popup && window->isVisible()
            && qobject_cast<AnchoredPopoverPanel*>(window))
            panels << window;
    }
    return panels;
}

// Qt's accessible application lists the program's windows but leaves its pop-ups out (it has menus in
// mind, which a screen reader follows by their focus alone): a panel shown as a pop-up, a model picker
// with its list of models, would be missing from what a screen reader can walk. Here the application's
// children are Qt's and then every panel shown as a pop-up.
class ApplicationWithPanels final : public QAccessibleApplication {
public:
    int childCount() const override
    {
        return QAccessibleApplication::childCount() + int(shownPopupPanels().size());
    }
    QAccessibleInterface* child(int index) const override
    {
        const int windows = QAccessibleApplication::childCount();
        if (index < windows)
            return QAccessibleApplication::child(index);
        const QList<QWidget*> panels = shownPopupPanels();
        return index - windows < panels.size()
            ? QAccessible::queryAccessibleInterface(panels.at(index - windows))
            : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        const int window = QAccessibleApplication::indexOfChild(child);
        if (window >= 0 || !child)
            return window;
        const qsizetype panel = shownPopupPanels().indexOf(qobject_cast<QWidget*>(child->object()));
        return panel < 0 ? -1 : QAccessibleApplication::childCount() + int(panel);
    }
};

// A panel is a window of its own, whatever Qt makes of a plain widget (a client area, which screen
// readers call a filler): named by its content when it has no name of its own, and the application's
// child rather than its owner window's, which does not list it.
class PanelAccessible final : public QAccessibleWidget {
public:
    explicit PanelAccessible(AnchoredPopoverPanel* panel)
        : QAccessibleWidget(panel, QAccessible::Window)
    {
    }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(qApp); }
    QString text(QAccessible::Text t) const override
    {
        QString text = QAccessibleWidget::text(t);
        if (t == QAccessible::Name && text.isEmpty()) {
            if (QWidget* content = static_cast<AnchoredPopoverPanel*>(widget())->contentWidget())
                text = content->accessibleName();
        }
        return text;
    }
};

QAccessibleInterface* panelAccessible(const QString& className, QObject* object)
{
    if (className == QLatin1String("QApplication") && object && object == qApp)
        return new ApplicationWithPanels;
    if (className == QLatin1String(AnchoredPopoverPanel::staticMetaObject.className()))
        return new PanelAccessible(static_cast<AnchoredPopoverPanel*>(object));
    return nullptr;
}

// Before anything asks for the application's accessible object (the bridge does as it starts), which
// is made once.
void installPanelAccessible()
{
    QAccessible::installFactory(&panelAccessible);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(installPanelAccessible)

AnchoredPopoverPanel::AnchoredPopoverPanel(QWidget* parent, bool popup, bool allowsKeyFocus)
    : QWidget(parent, panelFlags(popup, allowsKeyFocus))
    , m_allowsKeyFocus(allowsKeyFocus)
{
    setAttribute(Qt::WA_ShowWithoutActivating, !allowsKeyFocus || popup);
    desktop::inputtime::follow();
    setAttribute(Qt::WA_StyledBackground, false);
    setAutoFillBackground(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->setSizeConstraint(QLayout::SetNoConstraint);
}

void AnchoredPopoverPanel::setContentWidget(QWidget* content)
{
    if (m_content == content)
        return;
    if (m_content)
        m_content->deleteLater();
    m_content = content;
    if (content) {
        content->setParent(this);
        static_cast<QVBoxLayout*>(layout())->addWidget(content);
        content->show();
    }
    Q_EMIT contentSizeChanged();
}

void AnchoredPopoverPanel::setCornerRadius(int radius)
{
    if (m_cornerRadius == radius)
        return;
    m_cornerRadius = radius;
    updateMask();
    update();
}

QSize AnchoredPopoverPanel::sizeHint() const
{
    if (!m_content)
        return QSize(1, 1);
    // What a layout would give the content: its hint within its own minimum and maximum.
    const QSize hint = m_content->sizeHint()
                           .expandedTo(m_content->minimumSizeHint())
                           .expandedTo(m_content->minimumSize())
                           .boundedTo(m_content->maximumSize());
    return hint.expandedTo(QSize(1, 1));
}

QSize AnchoredPopoverPanel::minimumSizeHint() const
{
    if (!m_content)
        return QSize(1, 1);
    const QSize least = m_content->minimumSizeHint()
                            .expandedTo(m_content->minimumSize())
                            .boundedTo(m_content->maximumSize());
    return least.boundedTo(sizeHint()).expandedTo(QSize(1, 1));
}

bool AnchoredPopoverPanel::event(QEvent* event)
{
    if (event->type() == QEvent::LayoutRequest)
        Q_EMIT contentSizeChanged();
    return QWidget::event(event);
}

void AnchoredPopoverPanel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF rect = QRectF(this->rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QPainterPath path = roundedPath(rect, m_cornerRadius);
    painter.fillPath(path, palette().color(QPalette::Window));
    QColor outline = palette().color(QPalette::Shadow);
    outline.setAlphaF(0.25);
    painter.setPen(QPen(outline, 1));
    painter.drawPath(path);
}

void AnchoredPopoverPanel::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    updateMask();
}

void AnchoredPopoverPanel::updateMask()
{
    if (m_cornerRadius <= 0 || width() <= 0 || height() <= 0) {
        clearMask();
        return;
    }
    const QPainterPath path = roundedPath(QRectF(rect()), m_cornerRadius);
    setMask(QRegion(path.toFillPolygon().toPolygon()));
}

void AnchoredPopoverPanel::keyPressEvent(QKeyEvent* event)
{
    // Keys the content leaves alone arrive here; Escape stops here whether or not anyone listens,
    // so that it does not close a pop-up behind the owner's back.
    if (event->key() == Qt::Key_Escape && m_escapeEnabled) {
        event->accept();
        Q_EMIT escapePressed();
        return;
    }
    if (event->key() == Qt::Key_Escape && windowType() == Qt::Popup) {
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool AnchoredPopoverPanel::madeBeforeShown(const QInputEvent& press) const
{
    return desktop::inputtime::cameBefore(press, m_shownAt);
}

void AnchoredPopoverPanel::mousePressEvent(QMouseEvent* event)
{
    if (windowType() == Qt::Popup && !rect().contains(event->position().toPoint())) {
        if (madeBeforeShown(*event)) {
            event->accept();
            return;
        }
        if (m_noReplayFor && m_noReplayFor->isVisible()) {
            const QRect anchor(m_noReplayFor->mapToGlobal(QPoint(0, 0)), m_noReplayFor->size());
            if (anchor.contains(event->globalPosition().toPoint()))
                setAttribute(Qt::WA_NoMouseReplay);
        }
        close();
        return;
    }
    QWidget::mousePressEvent(event);
}

void AnchoredPopoverPanel::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!event->spontaneous())
        m_shownAt = desktop::inputtime::latest();
}

void AnchoredPopoverPanel::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (!event->spontaneous())
        Q_EMIT hidden();
}

void AnchoredPopoverPanel::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && !isActiveWindow() && isVisible())
        Q_EMIT deactivated();
}

} // namespace velmora::widgets
