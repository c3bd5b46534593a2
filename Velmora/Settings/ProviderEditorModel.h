#pragma once

#include "Velmora/ModelAccess/CustomModelInstance.h"

#include <QLocale>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace velmora::modelaccess {
class ChatGPTAPI;
class ProviderStore;
struct TokenLookup;
} // namespace velmora::modelaccess

namespace velmora::settings {

// The instance editor without its widgets: the edited instance, its token, the connection test and
// the checks shown under the fields. Main thread.
class ProviderEditorModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool testing READ testing NOTIFY testingChanged)
    Q_PROPERTY(QString testResult READ testResultText NOTIFY testResultChanged)
    Q_PROPERTY(QString token READ token WRITE setToken NOTIFY tokenStateChanged)
    Q_PROPERTY(TokenState tokenState READ tokenState NOTIFY tokenStateChanged)
    Q_PROPERTY(bool tokenEdited READ tokenEdited NOTIFY tokenStateChanged)
    Q_PROPERTY(bool saving READ saving NOTIFY savingChanged)
    Q_PROPERTY(QString saveError READ saveError NOTIFY savingChanged)
public:
    // How far the stored token has been read. Loaded covers "no token stored" too.
    enum class TokenState { Pending, Loaded, Failed };
    Q_ENUM(TokenState)

    // What the base URL field warns about; saving stays possible in every case.
    enum class BaseURLWarning { None, Unencrypted, NotAnAddress };

    // An instance that is not in the list yet has no token stored: it is added only once its token is.
    enum class Origin { Existing, New };

    // Budget of a request while the instance has no context length.
    static constexpr qint64 kDefaultContextLength = 4096;

    ProviderEditorModel(const modelaccess::CustomModelInstance& instance, modelaccess::ProviderStore& store,
        std::function<void(const modelaccess::CustomModelInstance&)> onSave, QObject* parent = nullptr,
        Origin origin = Origin::Existing);
    // A connection test still waiting is cancelled: nobody is left to see its result.
    ~ProviderEditorModel() override;

    modelaccess::CustomModelInstance instance;

    // The token field's text: the stored token once read, or what the user typed.
    const QString& token() const { return m_token; }
    // The user's text for the token field. From then on no read of the stored token replaces it.
    void setToken(const QString& text);
    TokenState tokenState() const { return m_tokenState; }
    bool tokenEdited() const { return m_tokenEdited; }
    // Why the stored token could not be read, in the user's words; empty unless the state is Failed.
    const QString& tokenFailureReason() const { return m_tokenFailureReason; }
    // What the user can do about it, as a sentence of its own; empty unless the state is Failed.
    const QString& tokenFailureAdvice() const { return m_tokenFailureAdvice; }
    // Starts reading the stored token, once per editor; never waits for the keychain, and never asks the
    // user to unlock it (the sheet only shows the token: a locked keyring is said, as Failed). A token
    // already known is there on return; otherwise the state stays Pending until the keychain answers.
    void loadToken();
    // Save writes the token field to the keychain. Not while the stored token is unknown (still being
    // read, or unreadable) and the user has typed nothing: an empty field would then replace it.
    bool savesToken() const;
    // Stores the token (see savesToken) off the UI thread and hands the instance to the presenter: an
    // existing one at once, a new one only once its token is stored. An empty field stores nothing: a
    // new instance is added without a keyring call, an existing one's stored token is removed.
    // saved() follows when all went through; otherwise saveError() says why and the stored token is
    // unchanged. Destroying the editor meanwhile abandons the wait: a new instance is then not added.
    void save();
    // The token is on its way to the keychain, which may wait for its unlock prompt.
    bool saving() const { return m_saving; }
    // Why the last save could not store the token; empty otherwise.
    const QString& saveError() const { return m_saveError; }

    // The model id without spaces and tabs around it is not empty (line breaks count as text).
    bool canTest() const;
    bool testing() const { return m_testing; }
    const std::optional<QString>& testResult() const { return m_testResult; }
    QString testResultText() const { return m_testResult.value_or(QString()); }
    // The result reads as a success (it starts with the check mark).
    bool testSucceeded() const;
    // Sends "hi" with the values as they stand; the outcome lands in testResult. With the token field
    // untouched it sends the stored token, once its read has ended (a read that may ask the user to
    // unlock the keyring, once per test, where the sheet's own never does); one that cannot be read
    // fails the test with the reason.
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
    // The token, its state, the failure's reason or the edited flag changed.
    void tokenStateChanged();
    // saving() or saveError() changed.
    void savingChanged();
    // The instance and its token are stored: the sheet closes.
    void saved();

private:
    friend struct ProviderEditorTestRun;
    void startTest();
    void finishTest(QString result);
    void applyTokenLookup(const modelaccess::TokenLookup& lookup);
    // `failure`: why the token could not be kept, and what the user can do about it.
    void finishSave(const modelaccess::CustomModelInstance& handed,
        const std::optional<std::pair<QString, QString>>& failure);

    modelaccess::ProviderStore& m_store;
    std::function<void(const modelaccess::CustomModelInstance&)> m_onSave;
    Origin m_origin;
    bool m_saving = false;
    QString m_saveError;
    QString m_token;
    // The token the keychain holds for the instance, as far as this editor knows (empty: none).
    QString m_storedToken;
    TokenState m_tokenState = TokenState::Pending;
    bool m_tokenEdited = false;
    bool m_tokenReadStarted = false;
    QString m_tokenFailureReason;
    QString m_tokenFailureAdvice;
    bool m_testing = false;
    std::optional<QString> m_testResult;
    // The client of the running connection test, so that its request can be cancelled.
    std::shared_ptr<modelaccess::ChatGPTAPI> m_testAPI;
};

} // namespace velmora::settings
