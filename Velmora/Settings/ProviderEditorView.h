#pragma once

#include "Velmora/ModelAccess/CustomModelInstance.h"

#include <QDialog>

#include <functional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace velmora::modelaccess {
class ProviderStore;
}
namespace velmora::widgets {
class ProgressIndicator;
}

namespace velmora::settings {

class ProviderEditorModel;

// The sheet that edits one custom instance and its token, and tests the connection with the values
// as they stand. Save hands the instance to `onSave` and stores the token; when the keychain refuses
// the token, the sheet stays open with the error so that Save can be pressed again.
class ProviderEditorView : public QDialog {
    Q_OBJECT
public:
    ProviderEditorView(const modelaccess::CustomModelInstance& instance,
        std::function<void(const modelaccess::CustomModelInstance&)> onSave, QWidget* parent = nullptr,
        modelaccess::ProviderStore* store = nullptr);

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
    QLabel* saveError() const { return m_saveError; }

    void save();

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refreshChecks();
    void refreshTest();
    void refreshToken();

    ProviderEditorModel* m_model;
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
    QPushButton* m_save;
    bool m_refocusTest = false;
};

} // namespace velmora::settings
