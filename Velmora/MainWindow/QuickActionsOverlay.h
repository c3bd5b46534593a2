#pragma once

#include <QPointer>
#include <QWidget>

#include <optional>

class QGraphicsOpacityEffect;
class QLineEdit;
class QPropertyAnimation;
class QScrollArea;

namespace velmora::mainwindow {

class QuickActionsModel;
class QuickActionsRows;

// The quick actions palette over the chat screen: a clear backdrop over the whole screen (a click on it
// closes the palette) and the centred panel with the search field and the entries. It fades in and out
// and, while shown, watches every key of the application first, so a key it consumes reaches neither a
// shortcut nor a text field. Its state is the model's.
class QuickActionsOverlay final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPanelWidth = 420;
    // A list squeezed by a short screen keeps this much before the panel leaves the screen.
    static constexpr int kMinListHeight = 120;
    static constexpr int kFadeMs = 150;

    QuickActionsOverlay(QuickActionsModel& model, QWidget* chatScreen);
    ~QuickActionsOverlay() override;

    QLineEdit* searchField() const { return m_search; }
    QWidget* panel() const { return m_panel; }
    QScrollArea* listArea() const { return m_scroll; }
    // The rows as drawn (section titles, the level header, entries, the empty text), for checks.
    QStringList rowTexts() const;

    // Closes at once, without the fade (the chat screen's bot changed).
    void hideImmediately();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void presentedChanged(bool presented);
    void placePanel();
    void rebuild();
    void scrollToSelection();
    void setFilterInstalled(bool installed);
    void giveFocusBack();

    QuickActionsModel& m_model;
    QWidget* m_panel;
    QLineEdit* m_search;
    QScrollArea* m_scroll;
    QuickActionsRows* m_rows;
    QGraphicsOpacityEffect* m_opacity;
    QPropertyAnimation* m_fade;
    bool m_filterInstalled = false;
    // The widget that had the keys when the palette opened: it has them again when the palette closes.
    QPointer<QWidget> m_focusBefore;
    // The X server's time of the latest press when the palette opened.
    std::optional<quint32> m_openedAt;
};

} // namespace velmora::mainwindow
