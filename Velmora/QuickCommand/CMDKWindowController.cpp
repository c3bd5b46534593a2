/*
 * Shows a floating panel that takes an instruction, displays the rewrite as coloured difference
 * rows, and copies it or pastes it into the window used before. Typed text goes from the view's
 * fields into the view model, whose change signals run refresh() to bring the widgets back in
 * line. Apply and Copy travel the other way, as signals from the view to the controller. Losing
 * activation closes the panel and resets the view model, so apply() has to take the rewrite and
 * the earlier window before it calls close().
 */
#include "Velmora/QuickCommand/CMDKWindowController.h"

#include "Platform/Desktop/Compositor.h"
#include "Platform/Desktop/Desktop.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/Log.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

namespace velmora::quickcommand {

using foundation::diag;
using foundation::L;

namespace {

// Alpha 128 of 255 lets the panel's background show through the colour. Equal leaves the switch
// for the transparent return, which also catches a number outside the enum, since paint() casts a
// plain int to this type.
QColor rowColour(CMDKViewModel::DiffType type)
{
    switch (type) {
    case CMDKViewModel::DiffType::Insert:
        return QColor(0, 160, 0, 128);
    case CMDKViewModel::DiffType::Delete:
        return QColor(220, 0, 0, 128);
    case CMDKViewModel::DiffType::Equal:
        break;
    }
    return Qt::transparent;
}

// Paints each row's text, wrapped to the list's width, over the colour of its kind.
class RowDelegate final : public QStyledItemDelegate {
public:
    // The view is also the QObject parent and so deletes the delegate; setItemDelegate() does not
    // take ownership.
    explicit RowDelegate(QListView* view)
        : QStyledItemDelegate(view)
        , m_view(view)
    {
    }

    static constexpr int kPadding = 2;

    // Measures against the viewport, not option.rect, because updateRowsHeight() calls this with
    // an option that holds no row rectangle. With a 300 px viewport the text wraps within 296 px,
    // and a single 15 px line gives a row of 15 + 4 = 19 px.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const int width = std::max(40, m_view->viewport()->width());
        const QString text = index.data(Qt::DisplayRole).toString();
        // The wrap flags and the padding must match those in paint(), or rows come out too short
        // and cut their text. The huge height merely leaves the wrapped text room to grow.
        const QRect bounds = option.fontMetrics.boundingRect(
            QRect(0, 0, width - 2 * kPadding, 1 << 20), Qt::TextWordWrap | Qt::TextWrapAnywhere, text);
        // An empty line still gets the height of one line of text, so blank rows stay visible in
        // the difference.
        return QSize(width, std::max(bounds.height(), option.fontMetrics.height()) + 2 * kPadding);
    }

    // The base class is not called, so no selection, hover or focus decoration is drawn.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const auto type = CMDKViewModel::DiffType(index.data(CMDKRowsModel::TypeRole).toInt());
        painter->fillRect(option.rect, rowColour(type));
        painter->setPen(option.palette.color(QPalette::Text));
        painter->drawText(option.rect.adjusted(kPadding, kPadding, -kPadding, -kPadding),
            Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap | Qt::TextWrapAnywhere,
            index.data(Qt::DisplayRole).toString());
    }

private:
    QListView* m_view;
};

// How often Apply looks whether the earlier window is active again.
constexpr std::chrono::milliseconds kStep { 50 };

QString logLength(const QString& text)
{
    return foundation::contentForLog(text);
}

} // namespace

// ---- CMDKRowsModel -------------------------------------------------------------------------------

CMDKRowsModel::CMDKRowsModel(CMDKViewModel& viewModel, QObject* parent)
    : QAbstractListModel(parent)
    , m_viewModel(viewModel)
{
    // The rows are a copy, swapped between the begin and end of a model reset so that the list
    // never reads a half-changed state. Slots run in the order they were connected, and CMDKView
    // connects updateRowsHeight() to the same signal after building this model, so the heights are
    // measured on the new rows.
    connect(&viewModel, &CMDKViewModel::diffLinesChanged, this, [this] {
        beginResetModel();
        m_rows = m_viewModel.diffLines();
        endResetModel();
    });
}

// A flat list has no children, so a valid parent has no rows.
int CMDKRowsModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant CMDKRowsModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const auto& row = m_rows.at(index.row());
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
        return row.string;
    if (role == TypeRole)
        return int(row.type);
    return {};
}

// ---- CMDKView ------------------------------------------------------------------------------------

CMDKView::CMDKView(CMDKViewModel& viewModel, QWidget* parent)
    : QWidget(parent)
    , m_viewModel(viewModel)
{
    auto* layout = new QVBoxLayout(this);
    // The widget follows its layout's size hint. Showing or hiding a part therefore resizes the
    // view, and CMDKWindow's layout does the same for the panel around it.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    m_command = new QLineEdit(this);
    m_command->setFrame(false);
    m_command->setPlaceholderText(L(QStringLiteral("enter_generate_command")));
    m_command->setAccessibleName(L(QStringLiteral("enter_generate_command")));
    m_command->setFixedWidth(kContentWidth);
    layout->addWidget(m_command);

    m_error = new QLabel(this);
    m_error->setWordWrap(true);
    m_error->setFixedWidth(kContentWidth);
    QPalette errorPalette = m_error->palette();
    errorPalette.setColor(QPalette::WindowText, QColor(180, 0, 0));
    m_error->setPalette(errorPalette);
    layout->addWidget(m_error);

    m_rowsModel = new CMDKRowsModel(viewModel, this);
    m_rows = new QListView(this);
    m_rows->setModel(m_rowsModel);
    m_rows->setItemDelegate(new RowDelegate(m_rows));
    m_rows->setFrameShape(QFrame::NoFrame);
    m_rows->setSelectionMode(QAbstractItemView::NoSelection);
    m_rows->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_rows->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_rows->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_rows->setFixedWidth(kContentWidth);
    // An unfilled viewport lets the panel's own background show behind unchanged rows, which are
    // painted transparent.
    m_rows->viewport()->setAutoFillBackground(false);
    // Clicking or tabbing into the rows must not take the keyboard away from the text fields.
    m_rows->setFocusPolicy(Qt::NoFocus);
    layout->addWidget(m_rows);

    m_actions = new QWidget(this);
    auto* actions = new QHBoxLayout(m_actions);
    actions->setContentsMargins(0, 0, 0, 0);
    m_apply = new QPushButton(L(QStringLiteral("apply")), m_actions);
    m_copy = new QPushButton(L(QStringLiteral("copy")), m_actions);
    m_nextCommand = new QLineEdit(m_actions);
    m_nextCommand->setFrame(false);
    m_nextCommand->setPlaceholderText(L(QStringLiteral("continue_editing")));
    m_nextCommand->setAccessibleName(L(QStringLiteral("continue_editing")));
    actions->addWidget(m_apply);
    actions->addWidget(m_copy);
    actions->addWidget(m_nextCommand, 1);
    m_actions->setFixedWidth(kContentWidth);
    layout->addWidget(m_actions);

    // The actions belong to the view with a window-wide context, so their shortcuts work whichever
    // field or button of the panel has the focus.
    m_applyAction = new QAction(this);
    m_applyAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return));
    m_applyAction->setShortcutContext(Qt::WindowShortcut);
    addAction(m_applyAction);
    m_copyAction = new QAction(this);
    m_copyAction->setShortcut(QKeySequence::Copy);
    m_copyAction->setShortcutContext(Qt::WindowShortcut);
    addAction(m_copyAction);
    m_apply->setToolTip(QStringLiteral("%1 (%2)").arg(
        L(QStringLiteral("apply")), m_applyAction->shortcut().toString(QKeySequence::NativeText)));
    m_copy->setToolTip(QStringLiteral("%1 (%2)").arg(
        L(QStringLiteral("copy")), m_copyAction->shortcut().toString(QKeySequence::NativeText)));

    setTabOrder(m_command, m_apply);
    setTabOrder(m_apply, m_copy);
    setTabOrder(m_copy, m_nextCommand);

    // textEdited is emitted for the user's typing but not for setText(), so the text refresh()
    // writes back does not run into the view model again.
    connect(m_command, &QLineEdit::textEdited, &viewModel, &CMDKViewModel::setCommand);
    connect(m_nextCommand, &QLineEdit::textEdited, &viewModel, &CMDKViewModel::setNextCommand);
    // refresh() disables this field once there is an answer; from then on instructions come from
    // the follow-up field.
    connect(m_command, &QLineEdit::returnPressed, this, [this] {
        if (!m_command->isEnabled())
            return;
        diag(QStringLiteral("Submit: ") + logLength(m_viewModel.command()));
        m_viewModel.handleCommand();
    });
    connect(m_nextCommand, &QLineEdit::returnPressed, this, [this] {
        diag(QStringLiteral("Submit: ") + logLength(m_viewModel.nextCommand()));
        m_viewModel.handleCommand();
    });
    connect(m_apply, &QPushButton::clicked, this, &CMDKView::applyRequested);
    connect(m_applyAction, &QAction::triggered, this, &CMDKView::applyRequested);
    connect(m_copy, &QPushButton::clicked, this, &CMDKView::copyRequested);
    connect(m_copyAction, &QAction::triggered, this, &CMDKView::copyRequested);

    // Ctrl+C in a text field copies its selection when it has one, else the rewrite.
    m_command->installEventFilter(this);
    m_nextCommand->installEventFilter(this);

    // These signals share one signature, so their pointers fit in one list. Each of them triggers
    // a complete refresh(), which needs no knowledge of what changed.
    for (auto signal : { &CMDKViewModel::commandChanged, &CMDKViewModel::nextCommandChanged,
             &CMDKViewModel::resultChanged, &CMDKViewModel::generatingChanged,
             &CMDKViewModel::errorTextChanged, &CMDKViewModel::incompleteChanged })
        connect(&viewModel, signal, this, &CMDKView::refresh);
    connect(&viewModel, &CMDKViewModel::diffLinesChanged, this, &CMDKView::updateRowsHeight);
    // Signals report changes only, so the state the view model already has must be shown once by
    // hand.
    refresh();
    updateRowsHeight();
}

void CMDKView::setFocusField(FocusField field)
{
    (field == FocusField::command ? m_command : m_nextCommand)->setFocus(Qt::OtherFocusReason);
}

// Returning true keeps the field from accepting the override. An accepted one would make Qt
// deliver the key to the field as ordinary input and skip the shortcut.
bool CMDKView::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        auto* field = qobject_cast<QLineEdit*>(watched);
        // Without a selection the field must not take Ctrl+C: then it reaches the Copy action.
        if (field && key->matches(QKeySequence::Copy) && !field->hasSelectedText())
            return true;
    }
    return QWidget::eventFilter(watched, event);
}

// Rebuilds the visible state from the view model alone, so it can run at any time and repeatedly.
// While an answer is still arriving, answered is true and showActions false: the rows are visible,
// the instruction field is locked and the buttons are hidden. When generating ends, the buttons
// and the follow-up field appear.
void CMDKView::refresh()
{
    const bool answered = !m_viewModel.result().isEmpty();
    const bool showActions = answered && !m_viewModel.generating();
    // setText() moves the cursor to the end and drops the selection and undo history, so an equal
    // text is left alone; otherwise typing in the middle of a line would jump.
    if (m_command->text() != m_viewModel.command())
        m_command->setText(m_viewModel.command());
    if (m_nextCommand->text() != m_viewModel.nextCommand())
        m_nextCommand->setText(m_viewModel.nextCommand());
    m_command->setEnabled(!answered);
    m_rows->setVisible(answered);

    // The incomplete notice goes on its own line below an error, or stands alone when there is
    // none. With neither, the label is hidden and takes no space.
    QString error = m_viewModel.errorText();
    if (m_viewModel.incomplete())
        error = error.isEmpty() ? L(QStringLiteral("quick_command_incomplete"))
                                : error + QLatin1Char('\n') + L(QStringLiteral("quick_command_incomplete"));
    m_error->setText(error);
    m_error->setVisible(!error.isEmpty());

    m_actions->setVisible(showActions);
    m_apply->setEnabled(m_viewModel.canApply());
    // A hidden button cannot be clicked, but a shortcut works without its button, so the actions
    // need showActions as well.
    m_applyAction->setEnabled(showActions && m_viewModel.canApply());
    m_copyAction->setEnabled(showActions);
    // The focus moves just when the actions first appear. Doing it on each refresh would pull the
    // user back from Apply or Copy to the follow-up field.
    if (showActions && !m_actionsWereShown)
        m_nextCommand->setFocus(Qt::OtherFocusReason);
    else if (!answered && !m_command->hasFocus() && isVisible())
        m_command->setFocus(Qt::OtherFocusReason);
    m_actionsWereShown = showActions;
    updateRowsHeight();
}

void CMDKView::updateRowsHeight()
{
    // The list is as tall as its rows, up to 400 px; past that it scrolls. Only the rows up to the cap
    // are measured.
    int height = 0;
    const int rows = m_rowsModel->rowCount();
    // The sizing needs the list's font metrics, which initFrom() copies from the widget.
    QStyleOptionViewItem option;
    option.initFrom(m_rows);
    // With rows of 19 px, 21 rows make 399 and the loop goes on; the 22nd makes 418 and ends it,
    // and the result is cut to 400. No rows give a height of 0.
    for (int row = 0; row < rows && height <= kMaxRowsHeight; ++row)
        height += m_rows->itemDelegate()->sizeHint(option, m_rowsModel->index(row, 0)).height();
    m_rows->setFixedHeight(std::min(height + 2 * m_rows->frameWidth(), kMaxRowsHeight));
}

// ---- CMDKWindow ----------------------------------------------------------------------------------

CMDKWindow::CMDKWindow(CMDKViewModel& viewModel)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
    , m_translucent(desktop::hasCompositingManager())
{
    setObjectName(QStringLiteral("CMDKWindow"));
    setWindowTitle(L(QStringLiteral("enter_generate_command")));
    // Translucency has to be set before the native window is created, so it is decided once here.
    // Painting and masking follow the same flag.
    if (m_translucent)
        setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QVBoxLayout(this);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    m_view = new CMDKView(viewModel, this);
    layout->addWidget(m_view);
}

void CMDKWindow::showEvent(QShowEvent* event)
{
    // Remembered before the panel takes the focus.
    const desktop::WindowId active = desktop::Desktop::shared().frontmostApp().activeWindow();
    // If the panel itself is already active, the window remembered earlier is kept; otherwise
    // Apply would try to paste into the panel.
    if (active != desktop::WindowId(winId()))
        m_previousWindow = active;
    // The size must be settled first, because the clamping below uses width() and height().
    adjustSize();
    // At the pointer, inside its screen.
    const QPoint pointer = QCursor::pos();
    QScreen* screen = QGuiApplication::screenAt(pointer);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen) {
        const QRect area = screen->availableGeometry();
        QRect frame(pointer, size());
        // On an area from 0 to 1919, a 300 px wide panel may start at 1919 - 300 + 1 = 1620 at
        // most, so a pointer at 1800 puts it at 1620. The max() covers a panel larger than the
        // area: std::clamp is undefined when the upper bound lies below the lower one.
        frame.moveLeft(
            std::clamp(frame.left(), area.left(), std::max(area.left(), area.right() - width() + 1)));
        frame.moveTop(
            std::clamp(frame.top(), area.top(), std::max(area.top(), area.bottom() - height() + 1)));
        move(frame.topLeft());
    }
    QWidget::showEvent(event);
    m_view->setFocusField(FocusField::command);
}

// ActivationChange also arrives when the panel becomes active, hence the first test. The
// visibility test keeps the hide() in close() from announcing a second deactivation.
void CMDKWindow::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && !isActiveWindow() && isVisible())
        emit deactivated();
}

void CMDKWindow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    // The radius must equal the one in resizeEvent(), or the mask would not follow the painted
    // corners.
    shape.addRoundedRect(QRectF(rect()), 16, 16);
    if (m_translucent) {
        // White at half opacity over the window colour, both see-through.
        QColor base = palette().color(QPalette::Window);
        base.setAlpha(200);
        painter.fillPath(shape, base);
        painter.fillPath(shape, QColor(255, 255, 255, 128));
    } else {
        painter.fillPath(shape, palette().color(QPalette::Window).lighter(104));
    }
}

void CMDKWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (!m_translucent) {
        // Without a compositor the corners are cut with a mask; see-through pixels would paint black.
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 16, 16);
        // A mask has a fixed size, so it is cut anew whenever the panel grows or shrinks with its
        // content.
        setMask(QRegion(shape.toFillPolygon().toPolygon()));
    }
}

// ---- CMDKWindowController ------------------------------------------------------------------------

CMDKWindowController& CMDKWindowController::shared()
{
    // The instance is never deleted, so its widgets are not destroyed during static destruction,
    // after QApplication has gone.
    static CMDKWindowController* instance = new CMDKWindowController;
    return *instance;
}

CMDKWindowController::CMDKWindowController() = default;

// The panel has no parent widget and must be deleted here. This body runs before the members are
// destroyed, so the view model still exists while the widgets that refer to it go away. A panel
// already gone reads as null.
CMDKWindowController::~CMDKWindowController()
{
    delete m_window.data();
}

CMDKWindow* CMDKWindowController::window()
{
    if (!m_window)
        loadWindow();
    return m_window;
}

void CMDKWindowController::loadWindow()
{
    m_window = new CMDKWindow(m_viewModel);
    connect(m_window, &CMDKWindow::deactivated, this, &CMDKWindowController::windowDidResignKey);
    connect(m_window->view(), &CMDKView::applyRequested, this, &CMDKWindowController::apply);
    connect(m_window->view(), &CMDKView::copyRequested, this, &CMDKWindowController::copy);
}

void CMDKWindowController::windowDidResignKey()
{
    close();
}

// The view model starts over here, so whatever is still needed of the answer must be read before
// this call.
void CMDKWindowController::close()
{
    m_viewModel.reset();
    if (m_window)
        m_window->hide();
}

// The clipboard gets extractSelection(), while the log line is built from result().
void CMDKWindowController::copy()
{
    const QString rewrite = m_viewModel.extractSelection();
    desktop::Desktop::shared().clipboard().setText(rewrite);
    diag(QStringLiteral("copy to clipboard: ") + logLength(m_viewModel.result()));
}

void CMDKWindowController::apply()
{
    // Half a rewrite must never replace the selection.
    if (!m_viewModel.canApply())
        return;
    // The order matters: the copy needs the view model before close() resets it. From here on the
    // rewrite is on the clipboard, so the early returns below do not lose it.
    copy();
    const desktop::WindowId previous = m_window ? m_window->previousWindow() : 0;
    close();
    if (previous == 0 || !desktop::Desktop::shared().frontmostApp().activate(previous)) {
        diag(QStringLiteral(
            "[QuickCommand] no earlier window to paste into; the rewrite stays on the clipboard"));
        return;
    }
    desktop::Desktop::shared().scheduler().after(
        kPasteDelay, this, [this, previous] { pasteWhenActive(previous, kPasteDelay); });
}

// Checks at 100 ms, then every 50 ms up to 1000 ms; a window that is active after 230 ms is
// noticed at 250. The time waited is the sum of the delays, not a clock reading. The window is
// tested before the limit, so the last check can still paste.
void CMDKWindowController::pasteWhenActive(desktop::WindowId window, std::chrono::milliseconds waited)
{
    desktop::Desktop& desktop = desktop::Desktop::shared();
    // The paste keys carry no target, so they are sent only while the expected window is active;
    // otherwise they would land in another one.
    if (desktop.frontmostApp().activeWindow() == window) {
        diag(QStringLiteral("perform global paste shortcut"));
        desktop.keys().sendPaste();
        return;
    }
    if (waited >= kActivationWait) {
        diag(QStringLiteral("[QuickCommand] the earlier window did not become active again; the rewrite "
                            "stays on the clipboard"));
        return;
    }
    desktop.scheduler().after(
        kStep, this, [this, window, waited] { pasteWhenActive(window, waited + kStep); });
}

} // namespace velmora::quickcommand
