#include "Velmora/MainWindow/SessionsStrip.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Widgets/IconSet.h"
#include "Velmora/MainWindow/SessionList.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QHash>
#include <QLineEdit>
#include <QLineF>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>

namespace velmora::mainwindow {

using foundation::L;

namespace {

// The session a chip stands for, so that a rebuilt row finds the chip the keyboard was on.
constexpr const char* kSessionProperty = "velmoraSession";
// What a chip stands for ("pending", "chip:" or "rename:" and its session's id): a rebuild keeps it.
constexpr const char* kChipKeyProperty = "velmoraChipKey";

QFont captionFont(const QFont& base)
{
    QFont font = base;
    font.setPointSizeF(base.pointSizeF() * 0.9);
    return font;
}

// A rounded chip: symbol and one line of text, tinted with the accent colour when it is the selected
// session (or the pending one).
class Chip final : public QAbstractButton {
public:
    enum class Look { Plain, Selected, Pending, Editing };

    Chip(const QString& symbol, const QString& text, Look look, QWidget* parent)
        : QAbstractButton(parent)
        , m_look(look)
    {
        setFont(captionFont(font()));
        setFocusPolicy(look == Look::Pending ? Qt::NoFocus : Qt::StrongFocus);
        // One of the sessions is the chosen one: assistive technology hears the chips as a set of
        // choices (radio buttons), the chosen one checked. A pending new session is the chosen one
        // while it lasts.
        setCheckable(look != Look::Editing);
        setAutoExclusive(isCheckable());
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        setLook(symbol, text, look);
    }

    // What the chip shows: a chip of a session that is still listed is kept through a rebuild, and
    // shows the session's title and whether it is the chosen one anew.
    void setLook(const QString& symbol, const QString& text, Look look)
    {
        const bool changed = symbol != m_symbol || text != this->text() || look != m_look;
        m_symbol = symbol;
        m_look = look;
        if (text != this->text())
            setText(text);
        const QString name = text.isEmpty() ? L(QStringLiteral("untitled")) : text;
        if (name != accessibleName())
            setAccessibleName(name);
        const bool checked = look == Look::Selected || look == Look::Pending;
        if (isCheckable() && checked != isChecked()) {
            // The chosen chip of an exclusive set cannot be unchecked by itself: none may be chosen
            // now (a new session pending, no selection).
            m_showingChoice = true;
            setAutoExclusive(false);
            setChecked(checked);
            setAutoExclusive(true);
            m_showingChoice = false;
        }
        if (changed) {
            updateGeometry();
            update();
        }
    }

    std::function<void()> onDoubleClick;
    // A press held 0.35 s without moving more than 10 pixels; the release then selects nothing.
    std::function<void()> onLongPress;

    QSize sizeHint() const override
    {
        const QFontMetrics metrics(font());
        const int h = metrics.height();
        const int icon = h;
        // A pixel or two of room: eliding to the exact advance can cut the last letters.
        const int textWidth = std::min(metrics.horizontalAdvance(text()) + 2, h * 16);
        return QSize(h * 5 / 6 + icon + (text().isEmpty() ? 0 : h / 2 + textWidth) + h * 5 / 6, h + h);
    }

protected:
    // A click chooses the session, and the strip shows the chat's choice anew: the click itself
    // checks nothing.
    void nextCheckState() override { }

    // Checked from outside, by an assistive technology's Toggle (which checks the chip without a
    // click): that chooses the session as a click does, once the toggle is done, and the chips made
    // anew show the chat's choice.
    void checkStateSet() override
    {
        QAbstractButton::checkStateSet();
        if (!m_showingChoice && isChecked())
            QMetaObject::invokeMethod(this, &QAbstractButton::click, Qt::QueuedConnection);
    }

    void keyPressEvent(QKeyEvent* event) override
    {
        // The arrows move the focus along the row, as on any button; choosing a session with
        // them (what a set of radio buttons would do) would load each one passed on the way.
        switch (event->key()) {
        case Qt::Key_Left:
        case Qt::Key_Up:
        case Qt::Key_Right:
        case Qt::Key_Down:
            if (event->modifiers() == Qt::NoModifier) {
                focusNextPrevChild(event->key() == Qt::Key_Right || event->key() == Qt::Key_Down);
                return;
            }
            break;
        default:
            break;
        }
        QAbstractButton::keyPressEvent(event);
    }

    void mouseDoubleClickEvent(QMouseEvent* event) override
    {
        if (event->button() == Qt::LeftButton && onDoubleClick)
            onDoubleClick();
    }

    void mousePressEvent(QMouseEvent* event) override
    {
        QAbstractButton::mousePressEvent(event);
        if (event->button() != Qt::LeftButton || !onLongPress)
            return;
        m_pressedAt = event->position();
        if (!m_hold) {
            m_hold = new QTimer(this);
            m_hold->setSingleShot(true);
            m_hold->setInterval(350);
            connect(m_hold, &QTimer::timeout, this, [this] {
                // The release that follows is not a click.
                setDown(false);
                onLongPress();
            });
        }
        m_hold->start();
    }

    void mouseMoveEvent(QMouseEvent* event) override
    {
        if (m_hold && m_hold->isActive() && QLineF(m_pressedAt, event->position()).length() > 10)
            m_hold->stop();
        QAbstractButton::mouseMoveEvent(event);
    }

    void mouseReleaseEvent(QMouseEvent* event) override
    {
        if (m_hold)
            m_hold->stop();
        QAbstractButton::mouseReleaseEvent(event);
    }

    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QPainterPath path;
        path.addRoundedRect(box, 8, 8);
        QColor accent = palette().color(QPalette::Highlight);
        QColor fill = accent, outline = Qt::gray;
        fill.setAlphaF(m_look == Look::Plain ? 0.0 : m_look == Look::Editing ? 0.08 : 0.12);
        outline.setAlphaF(0.25);
        if (m_look == Look::Pending) {
            outline = accent;
            outline.setAlphaF(0.25);
        }
        painter.fillPath(path, fill);
        painter.setPen(QPen(hasFocus() ? accent : outline, hasFocus() ? 1.5 : 1));
        painter.drawPath(path);

        const QFontMetrics metrics(font());
        const int h = metrics.height();
        int x = h * 5 / 6;
        const QRect iconRect(x, (height() - h) / 2, h, h);
        painter.drawPixmap(iconRect,
            widgets::symbolPixmap(
                m_symbol, iconRect.size(), devicePixelRatioF(), palette().color(QPalette::WindowText)));
        x += h + h / 2;
        painter.setPen(palette().color(QPalette::WindowText));
        const QRect textRect(x, 0, width() - x - h * 5 / 6, height());
        painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
            metrics.elidedText(text(), Qt::ElideRight, textRect.width()));
    }

private:
    QString m_symbol;
    Look m_look;
    QTimer* m_hold = nullptr;
    QPointF m_pressedAt;
    // The strip is showing the chat's choice (not a choice being made).
    bool m_showingChoice = false;
};

} // namespace

SessionsStrip::SessionsStrip(
    SessionList& list, std::function<void(const storage::GPTSession&)> requestDelete, QWidget* parent)
    : QWidget(parent)
    , m_list(list)
    , m_requestDelete(std::move(requestDelete))
    , m_scroll(new QScrollArea(this))
    , m_row(new QWidget(m_scroll))
    , m_rowLayout(new QHBoxLayout(m_row))
{
    setObjectName(QStringLiteral("sessionsStrip"));
    setAccessibleName(L(QStringLiteral("sessions")));
    const int unit = fontMetrics().height();
    m_rowLayout->setContentsMargins(unit * 3 / 4, 0, unit * 3 / 4, 0);
    m_rowLayout->setSpacing(unit * 3 / 8);
    m_scroll->setWidget(m_row);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    // The chips are the stops; the row scrolls to the one with the focus.
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setFixedHeight(unit * 2 + 4);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_scroll->viewport()->installEventFilter(this);
    m_scroll->horizontalScrollBar()->setSingleStep(unit * 2);
    m_row->setAutoFillBackground(false);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, unit / 2, 0, unit * 3 / 8);
    layout->addWidget(m_scroll);
    connect(&list, &SessionList::sessionsChanged, this, &SessionsStrip::rebuild);
    connect(&list, &SessionList::renameChanged, this, &SessionsStrip::rebuild);
    rebuild();
}

bool SessionsStrip::eventFilter(QObject* watched, QEvent* event)
{
    // The row only scrolls sideways: a mouse wheel turned up or down moves it as a sideways swipe
    // would (the scroll area gives a turned wheel to its vertical bar, which has nowhere to go).
    if (watched == m_scroll->viewport() && event->type() == QEvent::Wheel) {
        auto* wheel = static_cast<QWheelEvent*>(event);
        if (std::abs(wheel->angleDelta().y()) > std::abs(wheel->angleDelta().x())) {
            QCoreApplication::sendEvent(m_scroll->horizontalScrollBar(), wheel);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void SessionsStrip::rebuild()
{
    // The window's focus, not this strip's last focused child: a chip clicked once and left for the
    // composer stays this strip's focus widget, and taking the focus back for it would send what
    // the user types next nowhere.
    QWidget* focused = window()->focusWidget();
    const bool hadFocus = focused && isAncestorOf(focused);
    // The chip with the focus, or the rename field whose part has it.
    int focusedChip = -1;
    for (int i = 0; hadFocus && i < m_chips.size(); ++i) {
        if (m_chips.at(i) == focused || m_chips.at(i)->isAncestorOf(focused))
            focusedChip = i;
    }
    std::optional<store::ObjectID> focusedSession;
    if (focusedChip >= 0 && m_chips.at(focusedChip)->property(kSessionProperty).isValid())
        focusedSession = m_chips.at(focusedChip)->property(kSessionProperty).value<store::ObjectID>();

    // The chips of the last rebuild by what they stand for. A chip whose session is still listed is
    // kept, only its look follows: the chip with the keys never leaves the window, so the focus stays
    // on it without moving a step (a screen reader would read each step aloud).
    QHash<QString, QWidget*> previous;
    for (QWidget* chip : std::as_const(m_chips))
        previous.insert(chip->property(kChipKeyProperty).toString(), chip);
    const auto reuse = [&previous](const QString& key) -> QWidget* { return previous.take(key); };
    m_chips.clear();
    while (QLayoutItem* item = m_rowLayout->takeAt(0))
        delete item; // the layout's items, not the chips
    const bool shown = m_list.isShown();
    if (shown)
        setVisible(true);

    if (m_list.isPending()) {
        QWidget* pending = reuse(QStringLiteral("pending"));
        if (!pending) {
            pending = new Chip(QStringLiteral("sparkles"), L(QStringLiteral("new_session_not_started")),
                Chip::Look::Pending, m_row);
            pending->setObjectName(QStringLiteral("pendingSessionChip"));
            pending->setProperty(kChipKeyProperty, QStringLiteral("pending"));
        }
        m_chips << pending;
        m_rowLayout->addWidget(pending);
        pending->show();
    }
    const auto& sessions = m_list.sessions();
    QLineEdit* newField = nullptr;
    for (int position = 0; position < int(sessions.size()); ++position) {
        const auto& session = sessions[std::size_t(position)];
        const QString id = session.objectID().toString();
        QWidget* chip = nullptr;
        if (m_list.renamingIndex() == position) {
            chip = reuse(QStringLiteral("rename:") + id);
            if (!chip) {
                chip = makeRenameField(session);
                newField = chip->findChild<QLineEdit*>();
            } else if (auto* field = chip->findChild<QLineEdit*>();
                       field && field->text() != m_list.renameBuffer()) {
                // The rename began anew on the same chip: the field shows the buffer again.
                field->setText(m_list.renameBuffer());
                field->selectAll();
            }
        } else {
            chip = reuse(QStringLiteral("chip:") + id);
            const bool selected = m_list.isSelected(session);
            const QString symbol = selected ? QStringLiteral("bubble.left.and.bubble.right.fill")
                                            : QStringLiteral("bubble.left.and.bubble.right");
            const QString title = session.title_().value_or(QString());
            const auto look = selected ? Chip::Look::Selected : Chip::Look::Plain;
            if (chip)
                static_cast<Chip*>(chip)->setLook(symbol, title, look);
            else
                chip = makeChip(session, symbol, title, int(look));
        }
        m_chips << chip;
        m_rowLayout->addWidget(chip);
        // Shown now rather than a turn later, when the row would have been laid out empty and thrown
        // back to its start.
        chip->show();
    }
    m_rowLayout->addStretch();

    if (newField) {
        newField->setFocus();
        newField->selectAll();
    }
    QWidget* stillFocused = window()->focusWidget();
    const bool focusLeft = hadFocus && !newField
        && !std::any_of(m_chips.cbegin(), m_chips.cend(),
            [&](QWidget* chip) { return chip == stillFocused || chip->isAncestorOf(stillFocused); });
    if (focusLeft) {
        // The chip with the keys went (its session left the list, its rename ended): the keys go to the
        // same session's chip, or to the chip now at the same place in the row, before the old chip
        // hides, which would hand them on to the next widget of the window (the messages).
        QWidget* next = nullptr;
        for (QWidget* chip : std::as_const(m_chips)) {
            if (focusedSession && chip->focusPolicy() != Qt::NoFocus
                && chip->property(kSessionProperty).value<store::ObjectID>() == *focusedSession)
                next = chip;
        }
        if (!next && !m_chips.isEmpty()) {
            const int at = std::clamp(focusedChip, 0, int(m_chips.size()) - 1);
            for (int i = at; i < m_chips.size() && !next; ++i) {
                if (m_chips.at(i)->focusPolicy() != Qt::NoFocus)
                    next = m_chips.at(i);
            }
            for (int i = at - 1; i >= 0 && !next; --i) {
                if (m_chips.at(i)->focusPolicy() != Qt::NoFocus)
                    next = m_chips.at(i);
            }
        }
        if (!next) {
            // No chip takes the keys: the control after the strip does.
            for (QWidget* w = stillFocused ? stillFocused->nextInFocusChain() : nullptr;
                 w && w != stillFocused; w = w->nextInFocusChain()) {
                if (!isAncestorOf(w) && w->window() == window() && w->isVisible() && w->isEnabled()
                    && (w->focusPolicy() & Qt::TabFocus)) {
                    next = w;
                    break;
                }
            }
        }
        if (next)
            next->setFocus(Qt::OtherFocusReason);
    }
    for (QWidget* gone : std::as_const(previous)) {
        gone->hide();
        gone->deleteLater();
    }
    if (!shown)
        setVisible(false);

    QWidget* current = nullptr;
    QString currentKey;
    if (m_list.isPending()) {
        current = m_chips.first();
        currentKey = QStringLiteral("pending");
    } else {
        for (int position = 0; position < int(sessions.size()); ++position) {
            if (m_list.isSelected(sessions[std::size_t(position)])) {
                current = m_chips.at(position);
                currentKey = sessions[std::size_t(position)].objectID().toString();
            }
        }
    }
    // A new current chip (a new session begun, another session chosen far along the row) is brought
    // into view once the row has laid it out; for anything else the row stays where the user put it.
    if (current && currentKey != m_currentKey) {
        QPointer<QWidget> reveal(current);
        QTimer::singleShot(0, this, [this, reveal] {
            if (!reveal)
                return;
            m_rowLayout->activate();
            m_scroll->ensureWidgetVisible(reveal, 0, 0);
        });
    }
    m_currentKey = currentKey;
    Q_EMIT chipsChanged();
}

QWidget* SessionsStrip::makeChip(
    const storage::GPTSession& session, const QString& symbol, const QString& title, int look)
{
    auto* chip = new Chip(symbol, title, Chip::Look(look), m_row);
    chip->setObjectName(QStringLiteral("sessionChip"));
    const store::ObjectID id = session.objectID();
    chip->setProperty(kSessionProperty, QVariant::fromValue(id));
    chip->setProperty(kChipKeyProperty, QStringLiteral("chip:") + id.toString());
    // A kept chip moves along the row: the position its actions name is looked up when they run.
    const auto rename = [this, session] { m_list.beginRename(m_list.positionOf(session), session); };
    connect(chip, &QAbstractButton::clicked, this, [this, session] { m_list.selectChip(session); });
    chip->onDoubleClick = rename;
    chip->onLongPress = rename;
    chip->setContextMenuPolicy(Qt::CustomContextMenu);
    const auto menu = [this, chip, session](
                          const QPoint& at) { showMenu(chip, session, m_list.positionOf(session), at); };
    connect(chip, &QWidget::customContextMenuRequested, this, menu);
    auto* shiftF10 = new QShortcut(QKeySequence(Qt::ShiftModifier | Qt::Key_F10), chip);
    shiftF10->setContext(Qt::WidgetShortcut);
    connect(shiftF10, &QShortcut::activated, this, [chip, menu] { menu(chip->rect().center()); });
    auto* f2 = new QShortcut(QKeySequence(Qt::Key_F2), chip);
    f2->setContext(Qt::WidgetShortcut);
    connect(f2, &QShortcut::activated, this, rename);
    return chip;
}

QWidget* SessionsStrip::makeRenameField(const storage::GPTSession& session)
{
    auto* frame = new QWidget(m_row);
    frame->setObjectName(QStringLiteral("renameSession"));
    const store::ObjectID id = session.objectID();
    frame->setProperty(kSessionProperty, QVariant::fromValue(id));
    frame->setProperty(kChipKeyProperty, QStringLiteral("rename:") + id.toString());
    auto* layout = new QHBoxLayout(frame);
    const int unit = fontMetrics().height();
    layout->setContentsMargins(unit / 2, 0, unit / 2, 0);
    layout->setSpacing(unit * 3 / 8);
    auto* field = new QLineEdit(m_list.renameBuffer(), frame);
    field->setFont(captionFont(font()));
    field->setPlaceholderText(L(QStringLiteral("session_title")));
    field->setAccessibleName(L(QStringLiteral("session_title")));
    field->setMinimumWidth(unit * 10);
    auto* done = new QPushButton(L(QStringLiteral("done")), frame);
    done->setFont(captionFont(font()));
    const auto commit = [this, session] { m_list.commitRename(session); };
    connect(
        field, &QLineEdit::textEdited, this, [this](const QString& text) { m_list.setRenameBuffer(text); });
    connect(field, &QLineEdit::returnPressed, this, commit);
    connect(done, &QPushButton::clicked, this, commit);
    layout->addWidget(field);
    layout->addWidget(done);
    return frame;
}

void SessionsStrip::showMenu(QWidget* chip, const storage::GPTSession& session, int position, QPoint at)
{
    // The menu's own event loop may delete this strip with its chat screen (a hot key that switches
    // the bot replaces the screen), and the menu with it as its child: so it lives on the heap, and
    // nothing of ours is touched once it went away.
    QPointer<QMenu> menu = new QMenu(this);
    QAction* rename
        = menu->addAction(widgets::symbolIcon(QStringLiteral("pencil")), L(QStringLiteral("rename")));
    rename->setShortcut(QKeySequence(Qt::Key_F2));
    menu->addSeparator();
    QAction* archive
        = menu->addAction(widgets::symbolIcon(QStringLiteral("archivebox")), L(QStringLiteral("archive")));
    QAction* remove
        = menu->addAction(widgets::symbolIcon(QStringLiteral("trash")), L(QStringLiteral("delete_session")));
    QAction* chosen = menu->exec(chip->mapToGlobal(at));
    if (!menu)
        return;
    const bool renaming = chosen == rename;
    const bool archiving = chosen == archive;
    const bool removing = chosen == remove;
    delete menu.data();
    if (renaming)
        m_list.beginRename(position, session);
    else if (archiving)
        m_list.archiveSession(session);
    else if (removing && m_requestDelete)
        m_requestDelete(session);
}

} // namespace velmora::mainwindow
