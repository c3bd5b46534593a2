#pragma once

#include "Velmora/ModelAccess/RemoteModelItem.h"

#include <QDialog>
#include <QList>

#include <functional>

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

// The sheet that picks an account model as the start of a new custom instance.
class RemoteModelTemplatePicker : public QDialog {
    Q_OBJECT
public:
    RemoteModelTemplatePicker(modelaccess::ModelSelectionManager& manager, int resetKey,
        std::function<void(const modelaccess::RemoteModelItem&)> onPick, QWidget* parent = nullptr);

    int resetKey() const { return m_resetKey; }
    // Fetches the catalogue when it is empty and no fetch runs.
    void loadIfNeeded();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();

    modelaccess::ModelSelectionManager& m_manager;
    int m_resetKey;
    std::function<void(const modelaccess::RemoteModelItem&)> m_onPick;
    QVBoxLayout* m_rows;
};

} // namespace velmora::settings
