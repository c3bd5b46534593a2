#pragma once

#include "Velmora/ModelAccess/RemoteModelItem.h"

#include <QDialog>
#include <QList>

#include <functional>

class QToolButton;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace velmora::modelaccess {
class ModelSelectionManager;
}

namespace velmora::settings {

// The catalogue's models in two groups for the template picker: recommended ones first, then the rest,
// each in catalogue order (providers in their order, models in theirs). A provider without models
// adds nothing.
struct TemplateGroups {
    QList<modelaccess::RemoteModelItem> recommended;
    QList<modelaccess::RemoteModelItem> others;
};
TemplateGroups groupTemplates(const modelaccess::ModelSelectionManager& manager);

// The sheet that picks an account model as the start of a new custom instance. While the catalogue
// has no models it says that it is loading or why it could not be loaded, with a way to try again;
// a close button in its title row leaves it without a pick.
class RemoteModelTemplatePicker : public QDialog {
    Q_OBJECT
public:
    RemoteModelTemplatePicker(modelaccess::ModelSelectionManager& manager, int resetKey,
        std::function<void(const modelaccess::RemoteModelItem&)> onPick, QWidget* parent = nullptr);

    int resetKey() const { return m_resetKey; }
    // Fetches the catalogue when it is empty and no fetch runs.
    void loadIfNeeded();

    QToolButton* closeButton() const { return m_close; }
    // While the catalogue has no models: the line that says it is loading or why it failed, and,
    // after a failure, the button that tries again.
    QLabel* statusLine() const { return m_status; }
    QPushButton* retryButton() const { return m_retry; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();
    void refreshStatus();

    modelaccess::ModelSelectionManager& m_manager;
    int m_resetKey;
    std::function<void(const modelaccess::RemoteModelItem&)> m_onPick;
    QVBoxLayout* m_rows;
    QToolButton* m_close;
    QWidget* m_statusBox;
    QLabel* m_status;
    QPushButton* m_retry;
};

} // namespace velmora::settings
