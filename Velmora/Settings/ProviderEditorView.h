#pragma once

#include "Velmora/ModelAccess/CustomModelInstance.h"
#include "Velmora/Settings/ProviderEditorModel.h"

#include <QDialog>

#include <QPointer>

#include <functional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;

namespace velmora::modelaccess {
class ProviderStore;
}
namespace velmora::widgets {
class ProgressIndicator;
}

namespace velmora::settings {

// The sheet that edits one custom instance and its token, and tests the connection with the values
// as they stand. Save hands the instance to `onSave` and stores the token; when the keychain refuses
// the token, the sheet stays open with the error so that Save can be pressed again. While the keychain
// takes the token (an unlock prompt may be up) the sheet says so and waits, its fields locked; Cancel
// closes it all the same, abandoning the wait.
class ProviderEditorView : public QDialog {
    Q_OBJECT
public:
    ProviderEditorView(const modelaccess::CustomModelInstance& instance,
        std::function<void(const modelaccess::CustomModelInstance&)> onSave, QWidget* parent = nullptr,
        modelaccess::ProviderStore* store = nullptr,
        ProviderEditorModel::Origin origin = ProviderEditorModel::Origin::Existing);

    ProviderEditorModel& model() const { return *m_model; }
    QLineEdit* nameField() const { return m_name; }
    QLineEdit* modelIdField() const { return m_modelId; }
    QLineEdit* baseURLField() const { return m_baseURL; }
    QLabel* baseURLWarning() const { return m_baseURLWarning; }
    QLineEdit* tokenField() const { return m_token; }
    // Why the stored token could not be read, and that Save keeps it; hidden otherwise.
    QLabel* tokenNotice() const { return m_tokenNotice; }
    QLineEdit* contextLengthField() const { return m_contextLength; }
    QPushButton* testButton() const { return m_test; }
    // Shown in the test button in place of its text while the test runs.
    widgets::ProgressIndicator* testProgress() const { return m_testProgress; }
    QLabel* testResult() const { return m_result; }
    QPushButton* saveButton() const { return m_save; }
    QPushButton* cancelButton() const { return m_cancel; }
    QLabel* saveError() const { return m_saveError; }
    // "Saving the token in the keyring…" with its indicator, while the keychain takes the token.
    QLabel* saveStatus() const { return m_saveStatus; }

    void save();

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refreshChecks();
    void refreshTest();
    void refreshToken();
    void refreshSave();
    void fitContent();

    ProviderEditorModel* m_model;
    QScrollArea* m_form = nullptr;
    QLineEdit* m_name;
    QLineEdit* m_modelId;
    QComboBox* m_format;
    QLineEdit* m_baseURL;
    QLabel* m_baseURLWarning;
    QLineEdit* m_token;
    QLabel* m_tokenNotice;
    QPushButton* m_test;
    widgets::ProgressIndicator* m_testProgress;
    QLabel* m_result;
    QLineEdit* m_contextLength;
    QLabel* m_saveError;
    QLabel* m_saveStatus;
    widgets::ProgressIndicator* m_saveProgress;
    QPushButton* m_save;
    QPushButton* m_cancel = nullptr;
    QList<QWidget*> m_lockedWhileSaving;
    // Where the focus was when Save was pressed; it returns there when the sheet stays open.
    QPointer<QWidget> m_focusBeforeSave;
    bool m_refocusTest = false;
};

} // namespace velmora::settings
