#pragma once

#include "Velmora/ModelAccess/CustomModelInstance.h"
#include "Velmora/Settings/ProviderEditorView.h"
#include "Velmora/Settings/RemoteModelTemplatePicker.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace velmora::betterauth {
class BetterAuthClient;
}
namespace velmora::modelaccess {
class ModelSelectionManager;
class ProviderStore;
} // namespace velmora::modelaccess
namespace velmora::widgets {
class AnchoredPopover;
}

namespace velmora::settings {

class ProvidersSettingsModel;

// The providers tab: the application's default model, the custom instances (add, edit, delete, make
// default) and the account models of the catalogue.
class ProvidersSettingsView : public QWidget {
    Q_OBJECT
public:
    // Without arguments: the shared store, catalogue and account client.
    explicit ProvidersSettingsView(QWidget* parent = nullptr);
    ProvidersSettingsView(modelaccess::ProviderStore& store, modelaccess::ModelSelectionManager& manager,
        betterauth::BetterAuthClient& client, QWidget* parent = nullptr);

    ProvidersSettingsModel& model() const { return *m_model; }
    QPushButton* defaultButton() const { return m_defaultButton; }
    widgets::AnchoredPopover* defaultPopover() const { return m_popover; }
    QLabel* errorLabel() const { return m_error; }
    // Under the default model while no default is chosen (its instance was deleted): what that means.
    QLabel* defaultMissingNote() const { return m_defaultMissingNote; }
    // Shown while a deleted instance's token is being removed from the keyring.
    QWidget* removalStatus() const { return m_removalStatus; }
    ProviderEditorView* editor() const { return m_editor; }
    int defaultPickerResetKey() const { return m_defaultPickerResetKey; }

    // The buttons of an instance row, by the instance's id (null when there is no such row).
    QPushButton* makeDefaultButton(const QString& id) const;
    // An account model's "设为默认", by the model's id.
    QPushButton* remoteMakeDefaultButton(const QString& id) const;
    // Whether a row's "设为默认" is drawn: while its row is under the pointer or it has the focus.
    static bool showsMakeDefault(const QPushButton* button);
    QPushButton* editButton(const QString& id) const;
    QPushButton* deleteButton(const QString& id) const;

    void addCustom();
    void addFromTemplate();
    void edit(const modelaccess::CustomModelInstance& instance);

private:
    void openEditor(const modelaccess::CustomModelInstance& instance, ProviderEditorModel::Origin origin);
    void rebuild();
    QWidget* buildInstances();
    QWidget* buildAccountModels();
    void toggleDefaultPicker();
    void revealHovered();
    void refreshRemoval();

    ProvidersSettingsModel* m_model;
    QPushButton* m_defaultButton;
    widgets::AnchoredPopover* m_popover;
    QLabel* m_error;
    QLabel* m_defaultMissingNote;
    QWidget* m_removalStatus;
    QVBoxLayout* m_instancesSlot;
    QVBoxLayout* m_accountSlot;
    QPointer<QWidget> m_instances;
    QPointer<QWidget> m_accountModels;
    QPointer<ProviderEditorView> m_editor;
    QPointer<RemoteModelTemplatePicker> m_templatePicker;
    int m_defaultPickerResetKey = 0;
    int m_templatePickerResetKey = 0;
};

} // namespace velmora::settings
