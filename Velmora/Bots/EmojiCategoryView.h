#pragma once

#include "Velmora/Bots/Emoji.h"

#include <QAbstractButton>
#include <QPointer>

namespace velmora::bots {

class EmojiPickerViewModel;

// The button of one emoji category: its representative emoji over its name. A click narrows the
// picker to the category (clicking it again keeps it); the label is drawn in the field's grey-blue
// while the category is the chosen one and in the secondary tint otherwise.
class EmojiCategoryView final : public QAbstractButton {
    Q_OBJECT
public:
    // `selectedCategory` holds the filter this button reads and sets.
    EmojiCategoryView(
        EmojiCategory category, EmojiPickerViewModel* selectedCategory, QWidget* parent = nullptr);

    EmojiCategory category() const { return m_category; }
    bool isSelected() const;
    QColor labelColor() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QFont emojiFont() const;
    QFont nameFont() const;

    EmojiCategory m_category;
    QPointer<EmojiPickerViewModel> m_model;
};

} // namespace velmora::bots
