/*
 * Turns a search text and an optional category into a filtered copy of the catalogue, and records
 * what the user picks. Text, category and catalogue changes all lead to refilter(), which rebuilds
 * the whole list and announces it. User picks go through select() first and are then added to the
 * recent records, whose own change signal is passed on as recentEmojisChanged.
 */
#include "Velmora/Bots/EmojiPickerViewModel.h"

#include "Velmora/Bots/EmojiManager.h"
#include "Velmora/Bots/RecordManager.h"

namespace velmora::bots {

EmojiPickerViewModel::EmojiPickerViewModel(EmojiManager* manager, RecordManager* records, QObject* parent)
    : QObject(parent)
    , m_manager(manager ? *manager : EmojiManager::shared())
    , m_records(records ? records : new RecordManager(kRecentCount, nullptr, this))
{
    // The catalogue can load after construction, so the list is rebuilt then; the call below
    // covers entries already present.
    connect(&m_manager, &EmojiManager::loaded, this, &EmojiPickerViewModel::refilter);
    connect(m_records, &RecordManager::recordsChanged, this, &EmojiPickerViewModel::recentEmojisChanged);
    refilter();
}

EmojiPickerViewModel::~EmojiPickerViewModel() = default;

void EmojiPickerViewModel::setSearchText(const QString& text)
{
    if (text == m_searchText)
        return;
    m_searchText = text;
    // Listeners of this signal still see the old filtered list; the new one comes with
    // filteredEmojisChanged.
    Q_EMIT searchTextChanged();
    refilter();
}

void EmojiPickerViewModel::setSelectedCategory(std::optional<EmojiCategory> category)
{
    m_selectedCategory = category;
    Q_EMIT selectedCategoryChanged();
    refilter();
}

QStringList EmojiPickerViewModel::recentEmojis() const
{
    QStringList result;
    for (const Record& record : m_records->records())
        result << record.content;
    return result;
}

void EmojiPickerViewModel::refilter()
{
    QList<Emoji> result;
    for (const Emoji& entry : m_manager.emojis()) {
        if (!m_searchText.isEmpty()) {
            bool found = entry.description.contains(m_searchText, Qt::CaseInsensitive);
            // Aliases are tried only when the description did not match, and the loop ends at the
            // first hit.
            for (qsizetype i = 0; !found && i < entry.aliases.size(); ++i)
                found = entry.aliases.at(i).contains(m_searchText, Qt::CaseInsensitive);
            if (!found)
                continue;
        }
        if (m_selectedCategory && entry.category != *m_selectedCategory)
            continue;
        result << entry;
    }
    m_filteredEmojis = std::move(result);
    Q_EMIT filteredEmojisChanged();
}

void EmojiPickerViewModel::setSelectedEmoji(const std::optional<Emoji>& emoji)
{
    select(emoji);
}

void EmojiPickerViewModel::select(const std::optional<Emoji>& emoji)
{
    m_selectedEmoji = emoji;
    Q_EMIT selectedEmojiChanged();
}

void EmojiPickerViewModel::setIsShowingPopover(bool showing)
{
    if (showing == m_isShowingPopover)
        return;
    m_isShowingPopover = showing;
    Q_EMIT isShowingPopoverChanged();
}

void EmojiPickerViewModel::pick(const Emoji& emoji)
{
    select(emoji);
    m_records->add(emoji.emoji);
}

void EmojiPickerViewModel::pickRecent(const QString& content)
{
    // Records hold only the text, so the full entry is looked up again before it can be selected.
    const auto entry = m_manager.emoji(content);
    if (!entry)
        return;
    select(entry);
    m_records->add(entry->emoji);
}

void EmojiPickerViewModel::shuffle()
{
    const auto entry = m_manager.randomEmoji();
    if (!entry)
        return;
    select(entry);
    m_records->add(entry->emoji);
}

void EmojiPickerViewModel::clear()
{
    // Only the selection is emptied; the recent records stay.
    select(std::nullopt);
}

} // namespace velmora::bots
