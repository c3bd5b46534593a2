#pragma once

#include "Velmora/Bots/Emoji.h"

#include <QList>
#include <QObject>
#include <QString>

#include <optional>

namespace velmora::bots {

class EmojiManager;
class RecordManager;

// The emoji picker's state: the search text, the category filter, the filtered catalogue, the
// recently used emoji and the selection it writes for its presenter. The filtered list is worked out
// when the search text, the filter or the catalogue changes, not on every read. Main thread.
class EmojiPickerViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
    Q_PROPERTY(
        bool isShowingPopover READ isShowingPopover WRITE setIsShowingPopover NOTIFY isShowingPopoverChanged)
public:
    static constexpr int kRecentCount = 12;

    // Over the shared catalogue and the settings' recent records unless given.
    explicit EmojiPickerViewModel(
        EmojiManager* manager = nullptr, RecordManager* records = nullptr, QObject* parent = nullptr);
    ~EmojiPickerViewModel() override;

    const EmojiManager& catalogue() const { return m_manager; }

    QString searchText() const { return m_searchText; }
    void setSearchText(const QString& text);
    std::optional<EmojiCategory> selectedCategory() const { return m_selectedCategory; }
    void setSelectedCategory(std::optional<EmojiCategory> category);

    // The catalogue in its order, narrowed to entries whose description or an alias contains the
    // search text ignoring case, and to the category filter.
    const QList<Emoji>& filteredEmojis() const { return m_filteredEmojis; }
    // The recently picked emoji texts, newest first.
    QStringList recentEmojis() const;

    std::optional<Emoji> selectedEmoji() const { return m_selectedEmoji; }
    // What the presenter shows when the picker opens; records nothing.
    void setSelectedEmoji(const std::optional<Emoji>& emoji);

    // Whether a presenter shows the picker in a popover; the picker itself neither reads nor writes it.
    bool isShowingPopover() const { return m_isShowingPopover; }
    void setIsShowingPopover(bool showing);

    // The user's actions.
    void pick(const Emoji& emoji);
    // A recent emoji the catalogue does not hold does nothing.
    void pickRecent(const QString& content);
    // A random entry; nothing while the catalogue is empty.
    void shuffle();
    void clear();

Q_SIGNALS:
    void searchTextChanged();
    void selectedCategoryChanged();
    void filteredEmojisChanged();
    void recentEmojisChanged();
    // The selection changed through one of the user's actions (or setSelectedEmoji).
    void selectedEmojiChanged();
    void isShowingPopoverChanged();

private:
    void refilter();
    void select(const std::optional<Emoji>& emoji);

    EmojiManager& m_manager;
    RecordManager* m_records = nullptr;
    QString m_searchText;
    std::optional<EmojiCategory> m_selectedCategory;
    QList<Emoji> m_filteredEmojis;
    std::optional<Emoji> m_selectedEmoji;
    bool m_isShowingPopover = false;
};

} // namespace velmora::bots
