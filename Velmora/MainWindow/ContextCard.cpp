/*
 * Draws a rounded card with a header row above two views of the same text: an elided single line
 * and a read-only, scrollable editor. setContext() fills both views from one snippet, and
 * setCollapsed() decides which of them is visible. The stripped text is kept in m_text, which
 * feeds both views and the copy button, so copying gives the whole text even while the line is cut
 * short.
 */
#include "Velmora/MainWindow/ContextCard.h"

#include "Platform/Desktop/Desktop.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Widgets/IconSet.h"
#include "Velmora/MainWindow/ContextSource.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

namespace velmora::mainwindow {

using foundation::L;

namespace {
QFont captionFont(const QFont& base)
{
    QFont font = base;
    font.setPointSizeF(base.pointSizeF() * 0.9);
    return font;
}
} // namespace

ContextCard::ContextCard(QWidget* parent)
    : QWidget(parent)
    , m_icon(new QLabel(this))
    , m_name(new QLabel(this))
    , m_copy(new QToolButton(this))
    , m_collapse(new QToolButton(this))
    , m_line(new QLabel(this))
    , m_full(new QPlainTextEdit(this))
{
    setObjectName(QStringLiteral("contextCard"));
    const QFont caption = captionFont(font());
    m_name->setFont(caption);
    m_name->setForegroundRole(QPalette::PlaceholderText);
    m_line->setFont(caption);
    m_line->setForegroundRole(QPalette::PlaceholderText);
    // The snippet is arbitrary text; without this the label could take tags in it for rich text.
    m_line->setTextFormat(Qt::PlainText);
    m_full->setFont(caption);
    m_full->setReadOnly(true);
    m_full->setFrameShape(QFrame::NoFrame);
    m_full->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_full->setMaximumHeight(120);
    m_full->setAccessibleName(L(QStringLiteral("context")));

    m_copy->setObjectName(QStringLiteral("copyContext"));
    m_copy->setIcon(widgets::symbolIcon(QStringLiteral("doc.on.doc")));
    m_copy->setAutoRaise(true);
    m_copy->setAccessibleName(L(QStringLiteral("copy_context")));
    m_copy->setToolTip(L(QStringLiteral("copy_context")));
    // Reads m_text at the moment of the click, so the button needs no update when the context
    // changes.
    connect(m_copy, &QToolButton::clicked, this,
        [this] { desktop::Desktop::shared().clipboard().setText(m_text); });
    m_collapse->setObjectName(QStringLiteral("collapseContext"));
    m_collapse->setAutoRaise(true);
    connect(m_collapse, &QToolButton::clicked, this, [this] { setCollapsed(!m_collapsed); });

    const int unit = fontMetrics().height();
    auto* header = new QHBoxLayout;
    header->setSpacing(unit / 2);
    header->addWidget(m_icon);
    header->addWidget(m_name);
    header->addStretch();
    header->addWidget(m_copy);
    header->addWidget(m_collapse);
    auto* layout = new QVBoxLayout(this);
    // Multiplying before dividing keeps the integer result useful: a font height of 18 gives
    // margins of 12, while 2 / 3 alone would be 0.
    layout->setContentsMargins(unit * 2 / 3, unit * 2 / 3, unit * 2 / 3, unit * 2 / 3);
    layout->setSpacing(unit / 2);
    layout->addLayout(header);
    layout->addWidget(m_line);
    layout->addWidget(m_full);
    // Sets the button's icon and label and the visibility of both views, so it has to come after
    // they are created.
    setCollapsed(true);
}

QString ContextCard::sourceName() const
{
    return m_name->text();
}

void ContextCard::setContext(const QString& snippet, const std::optional<QString>& sourceName,
    const std::optional<QString>& sourceEntryId)
{
    m_text = splitContextSource(snippet).text;
    // Gets the original snippet, not m_text, because the marker that may hold the name is already
    // gone from m_text. With no name from the chat, "【来源：Notes】 hello" shows "Notes" above
    // "hello".
    const QString name = shownSourceName(sourceName, snippet);
    m_name->setText(name);
    const int iconSize = fontMetrics().height();
    m_icon->setPixmap(sourceAppIcon(sourceEntryId).pixmap(iconSize, iconSize));
    // Icon and name come and go together: without a name the icon is hidden too, even if the entry
    // id has one.
    m_icon->setVisible(!name.isEmpty());
    m_name->setVisible(!name.isEmpty());
    m_full->setPlainText(m_text);
    updateLine();
}

void ContextCard::setCollapsed(bool collapsed)
{
    m_collapsed = collapsed;
    m_collapse->setIcon(
        widgets::symbolIcon(collapsed ? QStringLiteral("chevron.down") : QStringLiteral("chevron.up")));
    // The label names what the next click does, not the current state.
    const QString label
        = L(collapsed ? QStringLiteral("expand_context") : QStringLiteral("collapse_context"));
    m_collapse->setAccessibleName(label);
    m_collapse->setToolTip(label);
    m_line->setVisible(collapsed);
    m_full->setVisible(!collapsed);
}

void ContextCard::updateLine()
{
    QString firstLine = m_text;
    // Joins all lines into one instead of cutting at the first break, so "a\nb" shows as "a b"
    // when it fits.
    firstLine.replace(QLatin1Char('\n'), QLatin1Char(' '));
    // The 40 pixel floor keeps a very narrow label from eliding against almost no width.
    m_line->setText(
        m_line->fontMetrics().elidedText(firstLine, Qt::ElideRight, std::max(m_line->width(), 40)));
}

void ContextCard::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The elided text is computed for one width, so it must be made again when the card's width
    // changes.
    updateLine();
}

void ContextCard::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The half-pixel inset puts the 1 pixel pen on pixel centres: at a width of 200 the path runs
    // from 0.5 to 199.5, and the stroke stays sharp and inside the widget.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    painter.fillPath(path, palette().color(QPalette::Base));
    QColor outline = Qt::gray;
    outline.setAlphaF(0.15);
    painter.setPen(QPen(outline, 1));
    painter.drawPath(path);
}

} // namespace velmora::mainwindow
