/*
 * Turns pointer, keyboard and assistive input on the picker list into hover and tap calls on the
 * view model, which decides what they mean. Pointer events pass through one hovered row, so the
 * model gets a leave and an enter per change; clicks, keys and outside selections all end in
 * tapRow. The view keeps only the hovered and pressed row numbers and a timer that animates
 * loading rows. Disabled rows are skipped on every path.
 */
#include "Velmora/Pickers/PickerListView.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Widgets/FocusRing.h"
#include "Velmora/Pickers/ModelPickerViewModel.h"
#include "Velmora/Pickers/PickerRowDelegate.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTimer>

namespace velmora::pickers {

PickerListView::PickerListView(ModelPickerViewModel* model, QWidget* parent)
    : QListView(parent)
    , m_model(model)
    , m_spinner(new QTimer(this))
{
    setModel(model);
    setItemDelegate(new PickerRowDelegate(this));
    // Without tracking, move events arrive only while a button is held.
    setMouseTracking(true);
    setFrameShape(QFrame::NoFrame);
    // The highlighted row looks the same with and without the focus.
    widgets::ringFocusOf(this);
    setUniformItemSizes(false);
    // The list keeps no selection of its own (the picked model is marked by its row). The pointer and
    // the keys never select (selectionCommand); what selects a row from outside, an assistive
    // technology's Toggle or row selection, picks it as a click does.
    setSelectionMode(QAbstractItemView::SingleSelection);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    // The form's name is for the logs; a screen reader says what the list holds.
    setObjectName(model->viewName());
    setAccessibleName(foundation::L(QStringLiteral("picker_models")));

    // Has to follow setModel, which gives the view a new selection model; an earlier connection
    // would listen to the old one.
    connect(
        selectionModel(), &QItemSelectionModel::selectionChanged, this, &PickerListView::selectedFromOutside);

    // Repaints the viewport 20 times a second, only while a loading row exists.
    m_spinner->setInterval(50);
    connect(m_spinner, &QTimer::timeout, viewport(), qOverload<>(&QWidget::update));
    connect(model, &QAbstractItemModel::modelReset, this, [this] {
        // The old row number means nothing after a reset, so it is forgotten without sending a
        // leave for it.
        m_hoveredRow = -1;
        updateSpinner();
    });
    updateSpinner();
}

void PickerListView::updateSpinner()
{
    bool loading = false;
    for (const PickerRow& row : m_model->rows())
        loading = loading || row.kind == PickerRow::Kind::Loading;
    if (loading)
        m_spinner->start();
    else
        m_spinner->stop();
}

void PickerListView::setHoveredRow(int row)
{
    // One pointer motion can arrive as both a mouse move and a hover move; the second stops here.
    if (row == m_hoveredRow)
        return;
    const int previous = m_hoveredRow;
    // Stored before the model is called, and the leave goes before the enter: moving from row 2 to
    // row 5 calls hoverRow(2, false), then hoverRow(5, true).
    m_hoveredRow = row;
    if (previous >= 0)
        m_model->hoverRow(previous, false);
    if (row >= 0)
        m_model->hoverRow(row, true);
}

void PickerListView::clearHover()
{
    setHoveredRow(-1);
}

bool PickerListView::viewportEvent(QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseMove:
    case QEvent::HoverMove:
    case QEvent::HoverEnter: {
        const QPoint position = event->type() == QEvent::MouseMove
            ? static_cast<QMouseEvent*>(event)->position().toPoint()
            : static_cast<QHoverEvent*>(event)->position().toPoint();
        const QModelIndex index = indexAt(position);
        // Headers and other disabled rows count as no row, so moving onto one ends the hover.
        setHoveredRow(index.isValid() && (index.flags() & Qt::ItemIsEnabled) ? index.row() : -1);
        break;
    }
    case QEvent::Leave:
    case QEvent::HoverLeave:
        setHoveredRow(-1);
        break;
    case QEvent::MouseButtonPress: {
        const QModelIndex index = indexAt(static_cast<QMouseEvent*>(event)->position().toPoint());
        // Only remembered here; the tap waits for the release.
        m_pressedRow = index.isValid() ? index.row() : -1;
        break;
    }
    default:
        break;
    }
    return QListView::viewportEvent(event);
}

void PickerListView::mouseReleaseEvent(QMouseEvent* event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    // Taken and cleared before anything else runs, so one press can give at most one tap.
    const int pressed = m_pressedRow;
    m_pressedRow = -1;
    QListView::mouseReleaseEvent(event);
    // Press and release must meet on the same row: pressing row 3 and releasing on row 4 does
    // nothing.
    if (event->button() == Qt::LeftButton && index.isValid() && index.row() == pressed
        && (index.flags() & Qt::ItemIsEnabled))
        m_model->tapRow(index.row());
}

QItemSelectionModel::SelectionFlags PickerListView::selectionCommand(const QModelIndex&, const QEvent*) const
{
    // Keeps clicks and cursor moves from changing the selection, so a selectionChanged signal
    // means that something else selected a row.
    return QItemSelectionModel::NoUpdate;
}

void PickerListView::selectedFromOutside()
{
    const QModelIndexList selected = selectionModel()->selectedIndexes();
    // Clearing the selection below emits the signal again; that nested call ends here.
    if (selected.isEmpty())
        return;
    // Cleared at once so that selecting the same row later counts as a change again. The indexes
    // were copied before.
    selectionModel()->clearSelection();
    const QModelIndex index = selected.constFirst();
    if (!(index.flags() & Qt::ItemIsEnabled))
        return;
    // After the caller's selection is done: a pick may close the picker with this list.
    QMetaObject::invokeMethod(
        this,
        [this, row = QPersistentModelIndex(index)] {
            // The persistent index turns invalid if a reset replaces the rows before this runs,
            // and the pick is then dropped.
            if (row.isValid())
                m_model->tapRow(row.row());
        },
        Qt::QueuedConnection);
}

QModelIndex PickerListView::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers)
{
    int step = 0;
    if (action == MoveUp || action == MovePrevious)
        step = -1;
    else if (action == MoveDown || action == MoveNext)
        step = 1;
    // Page, Home and End moves keep the standard behaviour.
    if (step == 0)
        return QListView::moveCursor(action, modifiers);
    const int rows = m_model->rowCount();
    // Without a current row, down starts at the first row and up at the last.
    int row = currentIndex().isValid() ? currentIndex().row() + step : (step > 0 ? 0 : rows - 1);
    // Steps over disabled rows: from row 2 going down, with a header at row 3, the cursor lands on
    // row 4.
    for (; row >= 0 && row < rows; row += step) {
        const QModelIndex candidate = m_model->index(row);
        if (candidate.flags() & Qt::ItemIsEnabled)
            return candidate;
    }
    // Nothing enabled lies that way, so the cursor stays and does not wrap around.
    return currentIndex();
}

void PickerListView::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        if (currentIndex().isValid() && (currentIndex().flags() & Qt::ItemIsEnabled)) {
            m_model->tapRow(currentIndex().row());
            event->accept();
            return;
        }
        break;
    case Qt::Key_Escape:
        Q_EMIT escapePressed();
        // Left unaccepted so that the key also travels on to the parent widget.
        event->ignore();
        return;
    default:
        break;
    }
    QListView::keyPressEvent(event);
}

} // namespace velmora::pickers
