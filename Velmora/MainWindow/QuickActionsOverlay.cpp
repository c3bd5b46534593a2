/*
 * Shows the model's entries in a panel over the chat screen and turns clicks and keys into calls
 * on the model. The model's signals drive it: a presentation change starts a fade and moves the
 * key focus, changed items lay the rows out again, and a changed selection only repaints and
 * scrolls. Rows are measured in one layout pass, and painting, hit testing and scrolling read the
 * stored positions. While the palette is presented, an application-wide event filter offers this
 * window's keys to the model first.
 */
#include "Velmora/MainWindow/QuickActionsOverlay.h"

#include "Platform/Desktop/InputTime.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Widgets/IconSet.h"
#include "Platform/Widgets/SharedColors.h"
#include "Velmora/MainWindow/QuickActionsModel.h"

#include <QApplication>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <utility>

namespace velmora::mainwindow {

using foundation::L;

namespace {

// The height of `text` on one line as it is drawn. Characters the font lacks come from a fallback
// font (Chinese from a CJK font beside a Latin one) whose line is often taller than the font's own.
int lineHeight(const QString& text, const QFont& font)
{
    // The font's own height is the lower bound, so a row never gets shorter than a plain line, and
    // an empty text still takes one full line.
    const int own = QFontMetrics(font).height();
    if (text.isEmpty())
        return own;
    QTextLayout layout(text, font);
    // The line gets no width, so endLayout() puts the whole text on it; the height is valid only
    // after that call. It is rounded up, 17.25 becoming 18, so that no glyph is cut off.
    layout.beginLayout();
    const QTextLine line = layout.createLine();
    layout.endLayout();
    return std::max(own, int(std::ceil(line.height())));
}

} // namespace

// The list of the palette, drawn as rows: one widget, not one per row.
class QuickActionsRows final : public QWidget {
public:
    enum class Kind { Header, Section, Entry, Empty };
    // One laid-out line of the list. The tops and heights are in this widget's coordinates and
    // stay valid until the next rebuild().
    struct Row {
        Kind kind;
        QString text;
        QString subtitle;
        QString icon;
        QString keyHint;
        bool danger = false;
        // Index into the model's visible items, not into the rows: headers and section titles take
        // up rows too, and keep -1 here.
        int entry = -1;
        int top = 0;
        int height = 0;
        int titleHeight = 0; // the title's line, as drawn
        int subtitleHeight = 0;
    };

    explicit QuickActionsRows(QuickActionsModel& model, QWidget* parent)
        : QWidget(parent)
        , m_model(model)
    {
        setMouseTracking(false);
    }

    // Stacks the rows from top to bottom and stores where each one lies. The total becomes the
    // widget's fixed height, which placePanel() reads back as its minimum height to size the
    // scroll area.
    void rebuild()
    {
        m_rows.clear();
        std::vector<QuickActionsModel::Item> items = m_model.visibleItems();
        QFont caption = font();
        caption.setPointSizeF(caption.pointSizeF() * 0.85);
        const QFontMetrics captionMetrics(caption);
        int y = 0;
        // Places a row at the running offset and moves the offset past it and the gap: after a
        // first row 20 high, the next one starts at 26.
        auto add = [&](Row row, int height) {
            row.top = y;
            row.height = height;
            y += height + kSpacing;
            m_rows.push_back(std::move(row));
        };
        if (items.empty()) {
            const QString text = L(QStringLiteral("no_actions"));
            // The text is drawn centred, so the extra 48 leaves 24 above it and 24 below.
            add({ Kind::Empty, text }, lineHeight(text, caption) + 48);
        }
        if (const auto header = m_model.levelHeader())
            add({ Kind::Header, *header }, lineHeight(*header, caption) + 2);
        for (int i = 0; i < int(items.size()); ++i) {
            const auto& item = items[size_t(i)];
            // A section title goes in before the entry that opens the section. It gets 4 more
            // pixels of height unless it belongs to the first entry; as the text is drawn at the
            // bottom, they widen the gap to the group above.
            if (const auto section = m_model.sectionTitle(i, items))
                add({ Kind::Section, *section }, lineHeight(*section, caption) + (i == 0 ? 0 : 4) + 2);
            Row row { Kind::Entry, item.title, item.subtitle.value_or(QString()), item.systemImage,
                item.keyHint.value_or(QString()), item.group == QuickActionsModel::Group::Danger, i };
            row.titleHeight = lineHeight(item.title, font());
            row.subtitleHeight = item.subtitle ? lineHeight(*item.subtitle, caption) : 0;
            // The 16 is the padding of 8 above and below that paintEvent() takes off again, and
            // the 2 is the gap between the lines. A title of 17 with a subtitle of 14 gives 16 +
            // 17 + 14 + 2 = 49.
            const int height = 16 + row.titleHeight + (item.subtitle ? row.subtitleHeight + 2 : 0);
            add(std::move(row), height);
        }
        // The last row added a gap that nothing follows, so it is taken off the total.
        setFixedHeight(std::max(y - kSpacing, 1));
        update();
    }

    const std::vector<Row>& rows() const { return m_rows; }

    // The rectangle of the entry at `index` of the visible list.
    QRect entryRect(int index) const
    {
        for (const Row& row : m_rows)
            if (row.kind == Kind::Entry && row.entry == index)
                return QRect(0, row.top, width(), row.height);
        // The null rectangle tells scrollToSelection() that no entry has this index.
        return {};
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QFont caption = font();
        // The same factor as in rebuild(): the row heights were measured with this font, and a
        // larger one here would not fit them.
        caption.setPointSizeF(caption.pointSizeF() * 0.85);
        const QColor secondary = palette().color(QPalette::PlaceholderText);
        const QColor titleColor = widgets::paletteGray;
        const qreal ratio = devicePixelRatioF();
        for (const Row& row : m_rows) {
            const QRect rect(kSide, row.top, width() - 2 * kSide, row.height);
            switch (row.kind) {
            case Kind::Empty:
                painter.setFont(caption);
                painter.setPen(secondary);
                painter.drawText(rect, Qt::AlignCenter, row.text);
                break;
            case Kind::Header:
            case Kind::Section:
                painter.setFont(caption);
                painter.setPen(secondary);
                painter.drawText(rect.adjusted(10, 0, -10, -2), Qt::AlignLeft | Qt::AlignBottom, row.text);
                break;
            case Kind::Entry: {
                // The selection is read from the model at each paint and not stored in the rows,
                // which is why a moved selection needs update() but no rebuild().
                if (row.entry == m_model.selection()) {
                    QColor accent = palette().color(QPalette::Highlight);
                    accent.setAlphaF(0.15);
                    QPainterPath path;
                    path.addRoundedRect(QRectF(rect), 8, 8);
                    painter.fillPath(path, accent);
                }
                const QColor ink = row.danger ? QColor(220, 38, 38) : titleColor;
                const QRect inner = rect.adjusted(10, 8, -10, -8);
                const int iconSide = 16;
                // Centres the icon on the title's line, not on the whole row, so a subtitle
                // doesn't pull it down: with a title line of 20 it starts 2 pixels below the
                // padding.
                painter.drawPixmap(inner.left(), inner.top() + (row.titleHeight - iconSide) / 2,
                    widgets::symbolPixmap(row.icon, QSize(iconSide, iconSide), ratio, ink));
                // The right limit of the text. A key hint moves it left, so a long title is elided
                // before the chip instead of running under it.
                int right = inner.right();
                if (!row.keyHint.isEmpty()) {
                    QFont hintFont = font();
                    hintFont.setPointSizeF(hintFont.pointSizeF() * 0.8);
                    hintFont.setWeight(QFont::DemiBold);
                    const QFontMetrics hintMetrics(hintFont);
                    const int w = hintMetrics.horizontalAdvance(row.keyHint) + 12;
                    const int h = hintMetrics.height() + 6;
                    // QRect counts its right edge as part of the rectangle, hence the + 1: with
                    // right at 400 and a width of 30 the chip covers 371 to 400, and the text then
                    // ends at 361.
                    const QRect chip(right - w + 1, rect.top() + (rect.height() - h) / 2, w, h);
                    QPainterPath path;
                    // The half pixel puts the one-pixel outline on pixel centres, so it stays
                    // sharp with antialiasing on.
                    path.addRoundedRect(QRectF(chip).adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
                    QColor fill = palette().color(QPalette::Mid);
                    fill.setAlphaF(0.16);
                    painter.fillPath(path, fill);
                    painter.setPen(QPen(QColor(0, 0, 0, 13), 1));
                    painter.drawPath(path);
                    painter.setFont(hintFont);
                    painter.setPen(secondary);
                    painter.drawText(chip, Qt::AlignCenter, row.keyHint);
                    right = chip.left() - 10;
                }
                const int textLeft = inner.left() + iconSide + 10;
                // In a very narrow row the icon and the chip may leave no room; the width then
                // stays at 0 instead of going negative.
                const int textWidth = std::max(0, right - textLeft);
                painter.setFont(font());
                painter.setPen(ink);
                painter.drawText(QRect(textLeft, inner.top(), textWidth, row.titleHeight),
                    Qt::AlignLeft | Qt::AlignVCenter,
                    fontMetrics().elidedText(row.text, Qt::ElideRight, textWidth));
                if (!row.subtitle.isEmpty()) {
                    painter.setFont(caption);
                    painter.setPen(secondary);
                    const QFontMetrics captionMetrics(caption);
                    painter.drawText(
                        QRect(textLeft, inner.top() + row.titleHeight + 2, textWidth, row.subtitleHeight),
                        Qt::AlignLeft | Qt::AlignVCenter,
                        captionMetrics.elidedText(row.subtitle, Qt::ElideRight, textWidth));
                }
                break;
            }
            }
        }
    }

    void mouseReleaseEvent(QMouseEvent* event) override
    {
        // A click runs the entry without moving the selection.
        for (const Row& row : m_rows) {
            if (row.kind != Kind::Entry || !QRect(0, row.top, width(), row.height).contains(event->pos()))
                continue;
            // The model builds its list anew on each call and it may have shrunk since the rows
            // were laid out, so the index is checked against the fresh one. The local copy also
            // keeps the action alive while it runs.
            const auto items = m_model.visibleItems();
            if (row.entry < int(items.size()))
                items[size_t(row.entry)].action();
            // Leaves at once: the action may have changed the model and so rebuilt m_rows, which
            // would make the loop's reference invalid.
            return;
        }
    }

private:
    static constexpr int kSpacing = 6;
    static constexpr int kSide = 2;
    QuickActionsModel& m_model;
    std::vector<Row> m_rows;
};

namespace {

// The panel's rounded window-coloured card with its faint outline and shadow.
class PalettePanel final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF card = QRectF(rect()).adjusted(kShadow, kShadow - 8 + 8, -kShadow, -kShadow);
        // Draws the largest and faintest shape first and smaller ones over it, so the shadow
        // darkens towards the card. The alpha is 0 at i = 16, 2 at i = 8 and 4 at i = 2. Each
        // shape is shifted down by 8.
        for (int i = kShadow; i > 0; i -= 2) {
            QPainterPath shadow;
            shadow.addRoundedRect(card.adjusted(-i, -i + 8, i, i + 8).adjusted(0, 0, 0, 0), 14 + i, 14 + i);
            painter.fillPath(shadow, QColor(0, 0, 0, int(38.0 / kShadow * 2 * (1.0 - qreal(i) / kShadow))));
        }
        QPainterPath path;
        path.addRoundedRect(card, 14, 14);
        painter.fillPath(path, palette().color(QPalette::Window));
        painter.setPen(QPen(QColor(0, 0, 0, 15), 1));
        painter.drawPath(path);
    }

public:
    // The border kept free around the card for the shadow. The layout margins and the panel's
    // width add it, and the backdrop's click test takes it off again.
    static constexpr int kShadow = 16;
};

// The search row's rounded field background.
class SearchRow final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
        painter.fillPath(path, palette().color(QPalette::Base));
        QColor outline = palette().color(QPalette::Mid);
        outline.setAlphaF(0.3);
        painter.setPen(QPen(outline, 1));
        painter.drawPath(path);
    }
};

} // namespace

QuickActionsOverlay::QuickActionsOverlay(QuickActionsModel& model, QWidget* chatScreen)
    : QWidget(chatScreen)
    , m_model(model)
    , m_panel(new PalettePanel(this))
    , m_search(new QLineEdit)
    , m_scroll(new QScrollArea)
    , m_rows(nullptr)
    , m_opacity(new QGraphicsOpacityEffect(this))
    , m_fade(new QPropertyAnimation(m_opacity, "opacity", this))
{
    setObjectName(QStringLiteral("QuickActionsOverlay"));
    desktop::inputtime::follow();
    setAttribute(Qt::WA_NoSystemBackground);
    // The effect applies to the overlay with all its children, so animating this one opacity fades
    // the backdrop and the panel together.
    setGraphicsEffect(m_opacity);
    m_fade->setDuration(kFadeMs);
    // This also arrives at the end of the fade-in, so the model decides whether to hide.
    connect(m_fade, &QPropertyAnimation::finished, this, [this] {
        if (!m_model.isPresented())
            hide();
    });

    auto* layout = new QVBoxLayout(m_panel);
    const int margin = 12 + PalettePanel::kShadow;
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSpacing(6);

    auto* searchRow = new SearchRow;
    auto* searchLayout = new QHBoxLayout(searchRow);
    searchLayout->setContentsMargins(10, 8, 10, 8);
    searchLayout->setSpacing(8);
    auto* glass = new QLabel;
    const int side = fontMetrics().height();
    glass->setPixmap(widgets::symbolPixmap(QStringLiteral("magnifyingglass"), QSize(side, side),
        devicePixelRatioF(), palette().color(QPalette::PlaceholderText)));
    m_search->setFrame(false);
    m_search->setPlaceholderText(L(QStringLiteral("search_actions_ellipsis")));
    m_search->setAccessibleName(L(QStringLiteral("search_actions_ellipsis")));
    QFont searchFont = m_search->font();
    searchFont.setPointSizeF(searchFont.pointSizeF() * 1.1);
    m_search->setFont(searchFont);
    // A transparent base lets the rounded field painted by SearchRow show through the line edit.
    QPalette clear = m_search->palette();
    clear.setColor(QPalette::Base, Qt::transparent);
    m_search->setPalette(clear);
    searchLayout->addWidget(glass);
    searchLayout->addWidget(m_search, 1);
    layout->addWidget(searchRow);

    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setStyleSheet(QStringLiteral("color: rgba(0,0,0,40);"));
    layout->addWidget(divider);

    m_rows = new QuickActionsRows(model, m_scroll);
    m_scroll->setWidget(m_rows);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_scroll->viewport()->setAutoFillBackground(false);
    // This has to come after setWidget(), which turns the automatic background fill of its widget
    // on.
    m_rows->setAutoFillBackground(false);
    layout->addWidget(m_scroll);

    // textEdited comes only from the user's typing and not from setText(), so a query written back
    // by the model does not return to it as an edit.
    connect(m_search, &QLineEdit::textEdited, &m_model, &QuickActionsModel::setQuery);
    connect(&m_model, &QuickActionsModel::queryChanged, this, [this](const QString& query) {
        // setText() moves the cursor to the end; skipping an equal text keeps the cursor in place
        // while the user types in the middle.
        if (m_search->text() != query)
            m_search->setText(query);
    });
    connect(&m_model, &QuickActionsModel::itemsChanged, this, &QuickActionsOverlay::rebuild);
    connect(&m_model, &QuickActionsModel::selectionChanged, this, [this] {
        m_rows->update();
        scrollToSelection();
    });
    connect(&m_model, &QuickActionsModel::presentedChanged, this, &QuickActionsOverlay::presentedChanged);

    // The backdrop covers the whole chat screen, whatever its size.
    chatScreen->installEventFilter(this);
    // Without an explicit hide the overlay would appear together with the chat screen. If the
    // model was presented before the connections existed, its signal was missed, so the opening is
    // run by hand.
    hide();
    if (m_model.isPresented())
        presentedChanged(true);
}

QuickActionsOverlay::~QuickActionsOverlay()
{
    setFilterInstalled(false);
}

QStringList QuickActionsOverlay::rowTexts() const
{
    QStringList texts;
    for (const auto& row : m_rows->rows())
        texts << row.text;
    return texts;
}

// The flag makes repeated calls harmless. Qt asks the filter installed last first, so installing
// it at each opening puts it ahead of the application filters already there.
void QuickActionsOverlay::setFilterInstalled(bool installed)
{
    if (installed == m_filterInstalled)
        return;
    m_filterInstalled = installed;
    if (installed)
        qApp->installEventFilter(this);
    else
        qApp->removeEventFilter(this);
}

void QuickActionsOverlay::presentedChanged(bool presented)
{
    setFilterInstalled(presented);
    // Stops a fade that is still running before its values are replaced, as the palette may be
    // reopened or closed halfway through one.
    m_fade->stop();
    if (presented) {
        m_openedAt = desktop::inputtime::latest();
        // The widget that has the keys now (or will have them when the window is next active).
        QWidget* focused = QApplication::focusWidget();
        // The application has no focus widget while it is inactive, and the focus may lie in
        // another of its windows; the window's own focus widget is used then. One inside the
        // palette is not remembered, as the keys could not go back to it after closing.
        if (!focused || focused->window() != window())
            focused = window()->focusWidget();
        if (focused && !isAncestorOf(focused))
            m_focusBefore = focused;
        // The size has to be set before rebuild(), because placePanel() limits and centres the
        // panel by the overlay's height and width.
        if (parentWidget())
            setGeometry(parentWidget()->rect());
        rebuild();
        // Set before show(), so that no frame appears at full opacity ahead of the fade.
        m_opacity->setOpacity(0);
        show();
        raise();
        m_fade->setStartValue(0.0);
        m_fade->setEndValue(1.0);
        m_fade->setEasingCurve(QEasingCurve::OutCubic);
        m_fade->start();
        // The field takes the keys one turn later, once it is shown.
        QTimer::singleShot(0, this, [this] {
            if (m_model.isPresented())
                m_search->setFocus(Qt::PopupFocusReason);
        });
    } else {
        giveFocusBack();
        // Starts from the opacity reached so far: closed at 0.4 during the fade-in, the palette
        // goes from 0.4 to 0 without a jump.
        m_fade->setStartValue(m_opacity->opacity());
        m_fade->setEndValue(0.0);
        m_fade->setEasingCurve(QEasingCurve::OutCubic);
        m_fade->start();
    }
}

void QuickActionsOverlay::giveFocusBack()
{
    // While the palette fades out its field still holds the keys, and hiding the palette would hand
    // them to whatever follows it in the window (the toolbar). They go back at once to where they were
    // when it opened; an action that moved them elsewhere (another bot's chat) is left alone.
    const QPointer<QWidget> before = std::exchange(m_focusBefore, nullptr);
    QWidget* focused = window()->focusWidget();
    // Only a focus outside the palette counts as moved. When the window has no focus widget at
    // all, the remembered one is still tried.
    if (focused && !isAncestorOf(focused))
        return;
    // The pointer is null if the widget has been destroyed meanwhile; one that is hidden, disabled
    // or now in another window is passed over too.
    if (before && before->isVisible() && before->isEnabled() && before->window() == window())
        before->setFocus(Qt::PopupFocusReason);
}

void QuickActionsOverlay::hideImmediately()
{
    m_fade->stop();
    const QSignalBlocker blocker(this);
    m_model.setPresented(false);
    setFilterInstalled(false);
    hide();
}

// The order matters: the panel is sized from the new row heights, and the scroll position depends
// on the resulting viewport height.
void QuickActionsOverlay::rebuild()
{
    m_rows->rebuild();
    placePanel();
    scrollToSelection();
}

void QuickActionsOverlay::placePanel()
{
    const int width = kPanelWidth + 2 * PalettePanel::kShadow;
    m_panel->setFixedWidth(width);
    // The list is as tall as its rows, so every entry of a short list shows whatever the rows' font;
    // only a list taller than the screen leaves room for scrolls.
    const int rows = std::max(m_rows->minimumHeight(), 1);
    // The list first gets its full height, so that the overflow is measured against the panel's
    // natural size and not against an earlier squeezed one.
    m_scroll->setFixedHeight(rows);
    m_panel->adjustSize();
    const int margin = 2 * fontMetrics().height();
    const int overflow = m_panel->sizeHint().height() - (height() - 2 * margin);
    // With 600 of rows and an overflow of 172 the list becomes 428 high. With an overflow of 550
    // it stops at 120 instead of 50, while a list of only 80 keeps its 80 and is never stretched.
    if (height() > 0 && overflow > 0)
        m_scroll->setFixedHeight(std::max(rows - overflow, std::min(rows, kMinListHeight)));
    m_panel->adjustSize();
    const QSize size(width, m_panel->sizeHint().height());
    m_panel->setGeometry(
        QRect(QPoint((this->width() - size.width()) / 2, (height() - size.height()) / 2), size));
}

void QuickActionsOverlay::scrollToSelection()
{
    const QRect rect = m_rows->entryRect(m_model.selection());
    if (rect.isNull())
        return;
    const int viewport = m_scroll->viewport()->height();
    // Aims to put the middle of the entry at the middle of the viewport: an entry at 300 with a
    // height of 40 in a viewport of 200 gives 319 - 100 = 219. The clamp keeps the first and last
    // entries within the scroll range.
    const int target = rect.center().y() - viewport / 2;
    m_scroll->verticalScrollBar()->setValue(std::clamp(target, 0, m_scroll->verticalScrollBar()->maximum()));
}

void QuickActionsOverlay::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Only the panel is placed again. The row heights don't depend on the width, since each text
    // is one line elided while painting.
    placePanel();
}

void QuickActionsOverlay::mousePressEvent(QMouseEvent* event)
{
    // A click the user made before the key that opened the palette (the window manager held it back)
    // was meant for what lay under it then, not for the backdrop.
    if (desktop::inputtime::cameBefore(*event, m_openedAt)) {
        event->accept();
        return;
    }
    // The backdrop: a click anywhere but on the panel closes the palette.
    const QRect card = m_panel->geometry().adjusted(
        PalettePanel::kShadow, PalettePanel::kShadow, -PalettePanel::kShadow, -PalettePanel::kShadow);
    // Presses that the panel's children leave unhandled travel up to here as well, so the position
    // has to be tested. The shadow is not part of the card, and a click on it closes the palette.
    if (!card.contains(event->position().toPoint()))
        m_model.close();
    // Accepted inside the card too, since an ignored press would be passed on to the chat screen
    // underneath.
    event->accept();
}

bool QuickActionsOverlay::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    // Comes from the filter set on the chat screen in the constructor, which stays in place while
    // the palette is closed.
    if (watched == parentWidget() && type == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        return QWidget::eventFilter(watched, event);
    }
    if ((type != QEvent::KeyPress && type != QEvent::ShortcutOverride) || !m_model.isPresented())
        return QWidget::eventFilter(watched, event);
    // Only the keys of our own window: a dialog or another window keeps its keys.
    auto* target = qobject_cast<QWidget*>(watched);
    // Qt hands a key to the native window object before the focus widget. That object is no
    // QWidget, so the cast skips it and the model is asked only at the widget.
    if (!target || target->window() != window())
        return QWidget::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    if (type == QEvent::ShortcutOverride) {
        // Shortcuts are matched between the override and the press: claim the key so none fires.
        if (m_model.consumesKey(key->key(), key->modifiers())) {
            // An accepted override makes Qt deliver the key as an ordinary press instead of a
            // shortcut; that press then reaches handleKey() below.
            key->accept();
            return true;
        }
        return QWidget::eventFilter(watched, event);
    }
    if (m_model.handleKey(key->key(), key->modifiers()))
        return true;
    return QWidget::eventFilter(watched, event);
}

} // namespace velmora::mainwindow
