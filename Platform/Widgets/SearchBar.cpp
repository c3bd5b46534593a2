/*
 * A search field made of an icon and a frameless line edit on a rounded background that the bar
 * paints itself. The line edit holds the text and the focus; the bar passes both through and
 * forwards its change signal. The icon is sized from the edit's font and redrawn when font or
 * style changes.
 */
#include "Platform/Widgets/SearchBar.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Widgets/FocusRing.h"
#include "Platform/Widgets/IconSet.h"
#include "Platform/Widgets/SharedColors.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>

namespace velmora::widgets {

namespace {

// The field's grey-blue at half strength: the magnifying glass stays quieter than the text.
QColor glyphColor()
{
    QColor color = fieldGray;
    color.setAlphaF(0.5);
    return color;
}

constexpr int kPadding = 8;
constexpr qreal kCornerRadius = 8;

} // namespace

SearchBar::SearchBar(QWidget* parent)
    : QWidget(parent)
    , m_icon(new QLabel(this))
    , m_edit(new QLineEdit(this))
{
    m_edit->setFrame(false);
    m_edit->setPlaceholderText(foundation::L(QStringLiteral("Search")));
    m_edit->setAccessibleName(foundation::L(QStringLiteral("Search")));
    // The field draws no box of its own: the bar's rounded background is the field.
    m_edit->setAttribute(Qt::WA_MacShowFocusRect, false);
    // Without a transparent base the edit would paint a box over the bar's rounded fill.
    QPalette transparent = m_edit->palette();
    transparent.setColor(QPalette::Base, Qt::transparent);
    m_edit->setPalette(transparent);
    // Focus given to the bar goes to the edit, and the policy set next is passed on to it as well.
    setFocusProxy(m_edit);
    setFocusPolicy(Qt::StrongFocus);
    // The field's focus shows on the bar, around the icon and the text.
    ringFocusOf(this, m_edit);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    layout->addWidget(m_icon, 0, Qt::AlignVCenter);
    layout->addWidget(m_edit, 1, Qt::AlignVCenter);
    updateIcon();

    connect(m_edit, &QLineEdit::textChanged, this, &SearchBar::textChanged);
}

QString SearchBar::text() const
{
    return m_edit->text();
}

void SearchBar::setText(const QString& text)
{
    // Setting even the same text on a line edit clears the selection and undo history and moves
    // the cursor to the end.
    if (m_edit->text() == text)
        return;
    m_edit->setText(text);
}

void SearchBar::updateIcon()
{
    // The icon is as tall as a line of text, and its pixmap is requested for the device pixel
    // ratio.
    const int side = m_edit->fontMetrics().height();
    m_icon->setPixmap(symbolPixmap(
        QStringLiteral("magnifyingglass"), QSize(side, side), devicePixelRatioF(), glyphColor()));
    m_icon->setFixedSize(side, side);
}

void SearchBar::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        updateIcon();
}

void SearchBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // At a tenth of its opacity, the fill lets the background behind the bar show through.
    QColor fill = palette().color(QPalette::Mid);
    fill.setAlphaF(0.1);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
    painter.fillPath(path, fill);
}

} // namespace velmora::widgets
