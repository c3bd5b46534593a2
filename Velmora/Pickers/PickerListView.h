#pragma once

#include <QListView>
#include <QPersistentModelIndex>

class QTimer;

namespace velmora::pickers {

class ModelPickerViewModel;

// The list of a model picker: rows drawn by PickerRowDelegate, the pointer's enter and leave of each
// row told to the view model, a click, Return/Enter/Space or an assistive technology's selection of a
// row handed to its tap.
class PickerListView final : public QListView {
    Q_OBJECT
public:
    explicit PickerListView(ModelPickerViewModel* model, QWidget* parent = nullptr);

    ModelPickerViewModel* pickerModel() const { return m_model; }
    // The row under the pointer, -1 for none.
    int hoveredRow() const { return m_hoveredRow; }
    // Leaves the hovered row (the list is hidden or opened anew).
    void clearHover();

Q_SIGNALS:
    void escapePressed();

protected:
    bool viewportEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    // Up and Down step over section headers and the loading and error rows.
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    QItemSelectionModel::SelectionFlags selectionCommand(
        const QModelIndex& index, const QEvent* event = nullptr) const override;

private:
    void selectedFromOutside();
    void setHoveredRow(int row);
    void updateSpinner();

    ModelPickerViewModel* m_model;
    int m_hoveredRow = -1;
    int m_pressedRow = -1;
    QTimer* m_spinner;
};

} // namespace velmora::pickers
