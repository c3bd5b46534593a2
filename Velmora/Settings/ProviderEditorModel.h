#pragma once

#include "Velmora/ModelAccess/CustomModelInstance.h"

#include <QLocale>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace velmora::modelaccess {
class ChatGPTAPI;
class ProviderStore;
} // namespace velmora::modelaccess

namespace velmora::settings {

// The instance editor without its widgets: the edited instance, its token, the connection test and
// the checks shown under the fields. Main thread.
class ProviderEditorModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool testing READ testing NOTIFY testingChanged)
    Q_PROPERTY(QString testResult READ testResultText NOTIFY testResultChanged)
public:
    // What the base URL field warns about; saving stays possible in every case.
    enum class BaseURLWarning { None, Unencrypted, NotAnAddress };

    // Budget of a request while the instance has no context length.
    static constexpr qint64 kDefaultContextLength = 4096;

    ProviderEditorModel(const modelaccess::CustomModelInstance& instance, modelaccess::ProviderStore& store,
        std::function<void(const modelaccess::CustomModelInstance&)> onSave, QObject* parent = nullptr);
    // A connection test still waiting is cancelled: nobody is left to see its result.
    ~ProviderEditorModel() override;

    modelaccess::CustomModelInstance instance;
    QString token;

    // Reads the stored token into `token` (empty when there is none).
    void loadToken();
    // Hands the instance to the presenter, then stores the token. Returns the keychain's error text
    // when the token could not be stored: the sheet stays open and the stored token is unchanged.
    std::optional<QString> save();

    // The model id without spaces and tabs around it is not empty (line breaks count as text).
    bool canTest() const;
    bool testing() const { return m_testing; }
    const std::optional<QString>& testResult() const { return m_testResult; }
    QString testResultText() const { return m_testResult.value_or(QString()); }
    // The result reads as a success (it starts with the check mark).
    bool testSucceeded() const;
    // Sends "hi" with the values as they stand; the outcome lands in testResult.
    void testConnection();

    QString contextLengthText(const QLocale& locale = QLocale()) const;
    // Parses a whole number in the locale's format; text that does not parse (or is not positive)
    // keeps the last value and answers false.
    bool setContextLengthText(const QString& text, const QLocale& locale = QLocale());

    BaseURLWarning baseURLWarning() const;
    static BaseURLWarning baseURLWarning(const QString& text);

Q_SIGNALS:
    void testingChanged();
    void testResultChanged();

private:
    friend struct ProviderEditorTestRun;
    void finishTest(QString result);

    modelaccess::ProviderStore& m_store;
    std::function<void(const modelaccess::CustomModelInstance&)> m_onSave;
    bool m_testing = false;
    std::optional<QString> m_testResult;
    // The client of the running connection test, so that its request can be cancelled.
    std::shared_ptr<modelaccess::ChatGPTAPI> m_testAPI;
};

} // namespace velmora::settings
