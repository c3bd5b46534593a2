#pragma once

#include <QWidget>

class QLabel;
class QListView;
class QScrollArea;
class QToolButton;

namespace velmora::widgets {
class SearchBar;
}

namespace velmora::bots {

class EmojiGridModel;
class EmojiPickerViewModel;

// The emoji picker panel, 400 by 300: a search field with shuffle and clear buttons, and below them
// one scrolling column with the recently used emoji and the whole catalogue, filtered by the search.
// Picks go to the view model, whose selection the presenter watches; the panel never closes itself.
class EmojiPickerView final : public QWidget {
    Q_OBJECT
public:
    static constexpr QSize kSize { 400, 300 };
    static constexpr int kColumns = 10;

    // A view model of its own over the shared catalogue unless given (the view then does not own it).
    explicit EmojiPickerView(EmojiPickerViewModel* model = nullptr, QWidget* parent = nullptr);

    EmojiPickerViewModel* viewModel() const { return m_model; }
    QListView* recentGrid() const { return m_recentGrid; }
    QListView* allGrid() const { return m_allGrid; }
    widgets::SearchBar* searchBar() const { return m_search; }
    QToolButton* shuffleButton() const { return m_shuffle; }
    QToolButton* clearButton() const { return m_clear; }
    QScrollArea* scrollArea() const { return m_scroll; }

private:
    void refreshRecent();
    void refreshAll();
    // Keeps the keyboard's cursor of `grid` in sight in the shared scroll view.
    void followCursor(QListView* grid);

    EmojiPickerViewModel* m_model = nullptr;
    widgets::SearchBar* m_search = nullptr;
    QToolButton* m_shuffle = nullptr;
    QToolButton* m_clear = nullptr;
    QScrollArea* m_scroll = nullptr;
    QLabel* m_recentHeader = nullptr;
    QListView* m_recentGrid = nullptr;
    QListView* m_allGrid = nullptr;
    EmojiGridModel* m_recentModel = nullptr;
    EmojiGridModel* m_allModel = nullptr;
};

} // namespace velmora::bots
