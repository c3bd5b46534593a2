/*
 * Draws one category button and ties it to the picker's view model. The button keeps no selection
 * of its own: a click writes its category to the model, the model's change signal repaints the
 * button, and painting asks the model again which colour applies. Size hints and painting use the
 * same two fonts and the same spacing rule, so they must be changed together.
 */
#include "Velmora/Bots/EmojiCategoryView.h"

#include "Platform/Widgets/EmojiFont.h"
#include "Platform/Widgets/SharedColors.h"
#include "Velmora/Bots/EmojiPickerViewModel.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>

namespace velmora::bots {

namespace {

constexpr int kEmojiPixels = 20;
constexpr int kNamePixels = 12;

} // namespace

EmojiCategoryView::EmojiCategoryView(
    EmojiCategory category, EmojiPickerViewModel* selectedCategory, QWidget* parent)
    : QAbstractButton(parent)
    , m_category(category)
    , m_model(selectedCategory)
{
    // The names are the catalogue's own group names, shown as they stand.
    setText(rawValue(category));
    // Gives the full name even when painting has to shorten it.
    setToolTip(rawValue(category));
    setAccessibleName(rawValue(category));
    setCheckable(false);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    if (m_model) {
        // With the model as context the connection ends when the model is destroyed.
        connect(this, &QAbstractButton::clicked, m_model, [this] {
            if (m_model)
                m_model->setSelectedCategory(m_category);
        });
        // Every button listens, since the one that loses the selection has to repaint as well as
        // the one that gains it.
        connect(m_model, &EmojiPickerViewModel::selectedCategoryChanged, this, [this] { update(); });
    }
}

bool EmojiCategoryView::isSelected() const
{
    // Without a model, or after it is gone, the button counts as not selected.
    return m_model && m_model->selectedCategory() == m_category;
}

QColor EmojiCategoryView::labelColor() const
{
    return isSelected() ? widgets::fieldGray : widgets::secondaryColor;
}

QFont EmojiCategoryView::emojiFont() const
{
    QFont font = widgets::emojiFont(this->font());
    font.setPixelSize(kEmojiPixels);
    return font;
}

QFont EmojiCategoryView::nameFont() const
{
    QFont font = this->font();
    font.setPixelSize(kNamePixels);
    return font;
}

QSize EmojiCategoryView::sizeHint() const
{
    const QFontMetrics emoji(emojiFont());
    const QFontMetrics name(nameFont());
    // A style may answer -1 when it has no single spacing value; the clamp below keeps that from
    // shrinking the height.
    const int spacing = style()->pixelMetric(QStyle::PM_LayoutVerticalSpacing, nullptr, this);
    const int width = std::max(emoji.horizontalAdvance(widgets::emojiText(representativeEmoji(m_category))),
        name.horizontalAdvance(rawValue(m_category)));
    return QSize(width, emoji.height() + std::max(spacing, 0) + name.height());
}

QSize EmojiCategoryView::minimumSizeHint() const
{
    // Narrow rows elide the name; the emoji always shows.
    const QFontMetrics emoji(emojiFont());
    // The emoji's line height serves as the least width, roughly a square for the glyph.
    return QSize(emoji.height(), sizeHint().height());
}

void EmojiCategoryView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // A held button dims, as plain buttons do.
    if (isDown())
        painter.setOpacity(0.6);
    const QFontMetrics emoji(emojiFont());
    const QFontMetrics name(nameFont());
    const int spacing = std::max(style()->pixelMetric(QStyle::PM_LayoutVerticalSpacing, nullptr, this), 0);
    // Centres emoji, gap and name as one block: in a height of 50 with parts of 24, 6 and 15, the
    // block starts at (50 - 45) / 2 = 2.
    const int top = (height() - (emoji.height() + spacing + name.height())) / 2;

    painter.setPen(labelColor());
    painter.setFont(emojiFont());
    painter.drawText(QRect(0, top, width(), emoji.height()), Qt::AlignCenter,
        widgets::emojiText(representativeEmoji(m_category)));
    painter.setFont(nameFont());
    // Measured with the name font that is set on the painter, so the shortened text fits the
    // width.
    const QString shown = name.elidedText(rawValue(m_category), Qt::ElideRight, width());
    painter.drawText(
        QRect(0, top + emoji.height() + spacing, width(), name.height()), Qt::AlignCenter, shown);

    if (hasFocus()) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        focus.backgroundColor = palette().color(QPalette::Window);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, this);
    }
}

} // namespace velmora::bots
