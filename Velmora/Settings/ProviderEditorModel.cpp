#include "Velmora/Settings/ProviderEditorModel.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Network/LoopbackHost.h"
#include "Platform/Network/ReplyError.h"
#include "Platform/Network/RequestError.h"
#include "Velmora/ModelAccess/ChatAPIError.h"
#include "Velmora/ModelAccess/ChatGPTAPI.h"
#include "Velmora/ModelAccess/ChatWireRecords.h"
#include "Velmora/ModelAccess/ProviderStore.h"
#include "Velmora/Settings/Deliver.h"

#include <QCoroTask>
#include <QPointer>
#include <QUrl>

#include <utility>

namespace velmora::settings {

using foundation::L;

namespace {

bool isBlank(QChar c)
{
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

QString errorText(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const modelaccess::ChatAPIError& e) {
        return e.localizedDescription();
    } catch (const modelaccess::ChatRequestError& e) {
        return e.localizedDescription();
    } catch (const network::RequestError& e) {
        return e.localizedDescription();
    } catch (const network::ReplyError& e) {
        return e.localizedDescription();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

QCoro::Task<void> runTest(QPointer<ProviderEditorModel> model, std::shared_ptr<modelaccess::ChatGPTAPI> api,
    std::function<void(QString)> finish)
{
    QString result;
    try {
        auto send = api->sendMessage(QStringLiteral("hi"));
        co_await std::move(send);
        result = L(QStringLiteral("test_success"));
    } catch (...) {
        result = L(QStringLiteral("test_failed_prefix")) + errorText(std::current_exception());
    }
    if (model)
        finish(result);
}

} // namespace

ProviderEditorModel::ProviderEditorModel(const modelaccess::CustomModelInstance& edited,
    modelaccess::ProviderStore& store, std::function<void(const modelaccess::CustomModelInstance&)> onSave,
    QObject* parent, Origin origin)
    : QObject(parent)
    , instance(edited)
    , m_store(store)
    , m_onSave(std::move(onSave))
    , m_origin(origin)
{
    // The format picker offers this one format, so every instance opened here is saved with it.
    instance.provider = QStringLiteral("openai");
    // A new instance's id is new: the keyring holds nothing under it, and is not asked.
    if (m_origin == Origin::New) {
        m_tokenState = TokenState::Loaded;
        m_tokenReadStarted = true;
    }
    // A keyring that could not give the token may give it now (its service changed hands, the session
    // bus answers again): the sheet asks again, so its notice does not go on saying it cannot be read.
    connect(&m_store, &modelaccess::ProviderStore::tokenLoaded, this, [this](const QString& id) {
        if (id != instance.id || m_tokenState != TokenState::Failed)
            return;
        m_tokenReadStarted = false;
        loadToken();
    });
}

void ProviderEditorModel::setToken(const QString& text)
{
    if (m_tokenEdited && m_token == text)
        return;
    m_token = text;
    m_tokenEdited = true;
    Q_EMIT tokenStateChanged();
}

void ProviderEditorModel::loadToken()
{
    if (m_tokenReadStarted)
        return;
    m_tokenReadStarted = true;
    // A locked keyring holds a read until the user answers its unlock prompt, so the main thread
    // only ever takes what is already known and awaits the rest.
    const modelaccess::TokenLookup known = m_store.cachedToken(instance.id);
    if (known.status != modelaccess::TokenLookup::Status::Pending) {
        applyTokenLookup(known);
        return;
    }
    deliver<modelaccess::TokenLookup>(this, m_store.loadToken(instance.id),
        [this](const modelaccess::TokenLookup& lookup) { applyTokenLookup(lookup); });
}

void ProviderEditorModel::applyTokenLookup(const modelaccess::TokenLookup& lookup)
{
    if (lookup.keyringFailed()) {
        m_tokenState = TokenState::Failed;
        m_tokenFailureReason = lookup.keyringReason;
        m_tokenFailureAdvice = modelaccess::keyringFailureAdvice(lookup.status);
    } else {
        m_tokenState = TokenState::Loaded;
        m_tokenFailureReason.clear();
        m_tokenFailureAdvice.clear();
        // The answer may come after the user started typing: what they typed stays. An emptied
        // field holds nothing of theirs, so the stored token may fill it.
        m_storedToken = lookup.token.value_or(QString());
        if (!m_tokenEdited || m_token.isEmpty()) {
            m_token = m_storedToken;
            m_tokenEdited = false;
        }
    }
    Q_EMIT tokenStateChanged();
}

bool ProviderEditorModel::savesToken() const
{
    return m_tokenState == TokenState::Loaded || (m_tokenEdited && !m_token.isEmpty());
}

namespace {

// Stores or removes the token and hands the outcome to `finish` unless the editor has gone (its sheet
// cancelled while the keyring's unlock prompt held the call). A new instance whose sheet went is not
// added, so a token stored for it after all is taken out again: no key stays that belongs to nothing.
QCoro::Task<void> keepToken(QPointer<ProviderEditorModel> editor, modelaccess::ProviderStore* store,
    QString id, QString token, bool remove, bool isNew,
    std::function<void(std::optional<security::KeychainError>)> finish)
{
    std::optional<security::KeychainError> error;
    if (remove) {
        auto removing = store->removeToken(id);
        error = co_await std::move(removing);
    } else {
        auto storing = store->storeToken(token, id);
        error = co_await std::move(storing);
    }
    if (editor) {
        finish(std::move(error));
        co_return;
    }
    if (isNew && !remove && !error) {
        auto removing = store->removeToken(id);
        co_await std::move(removing);
    }
}

} // namespace

void ProviderEditorModel::save()
{
    if (m_saving)
        return;
    modelaccess::CustomModelInstance handed = instance;
    if (m_origin == Origin::Existing && m_onSave)
        m_onSave(handed);
    // An empty key stores nothing: a new instance without one (a local server that needs none) is
    // added without asking the keyring, which may not even be there, and its record says so, so that
    // it is used and deleted without the keyring too; an existing one that had a token loses it.
    const bool empty = m_token.isEmpty();
    if (!savesToken() || (empty && (m_origin == Origin::New || m_storedToken.isEmpty()))) {
        if (m_origin == Origin::New)
            handed.tokenStored = false;
        finishSave(handed, std::nullopt);
        return;
    }
    // A new instance is added only once its token is stored (an existing one's record is kept up to
    // date by the store).
    if (m_origin == Origin::New)
        handed.tokenStored = true;
    m_saving = true;
    m_saveError.clear();
    Q_EMIT savingChanged();
    keepToken(this, &m_store, instance.id, m_token, empty, m_origin == Origin::New,
        [this, handed](std::optional<security::KeychainError> error) {
            std::optional<std::pair<QString, QString>> failure;
            if (error)
                failure.emplace(modelaccess::keyringFailureText(*error),
                    modelaccess::keyringFailureAdvice(modelaccess::keyringFailure(error->status())));
            else
                m_storedToken = m_token;
            finishSave(handed, failure);
        });
}

void ProviderEditorModel::finishSave(
    const modelaccess::CustomModelInstance& handed, const std::optional<std::pair<QString, QString>>& failure)
{
    m_saving = false;
    if (failure) {
        // The keyring's state, then what the user can do about it.
        m_saveError = foundation::LF(m_origin == Origin::New ? QStringLiteral("instance_not_added_format")
                                                             : QStringLiteral("token_not_stored_format"),
            { failure->first, failure->second });
        Q_EMIT savingChanged();
        return;
    }
    m_saveError.clear();
    if (m_origin == Origin::New) {
        m_origin = Origin::Existing;
        if (m_onSave)
            m_onSave(handed);
    }
    Q_EMIT savingChanged();
    Q_EMIT saved();
}

bool ProviderEditorModel::canTest() const
{
    const QString& id = instance.modelId;
    qsizetype start = 0;
    qsizetype end = id.size();
    while (start < end && isBlank(id[start]))
        ++start;
    while (end > start && isBlank(id[end - 1]))
        --end;
    return end > start;
}

bool ProviderEditorModel::testSucceeded() const
{
    return m_testResult && m_testResult->startsWith(QString::fromUtf8("\u2705"));
}

void ProviderEditorModel::testConnection()
{
    if (m_testing || !canTest())
        return;
    m_testing = true;
    m_testResult.reset();
    Q_EMIT testingChanged();
    Q_EMIT testResultChanged();
    // The stored token is not here yet (still on its way from the keyring, or the keyring would not
    // give it to the sheet's reads, which never ask): the test sends it once it is, not the empty field,
    // which the server would refuse for a connection that works. The user asked for this test, so its
    // read may ask them to unlock the keyring, once.
    if (m_tokenState != TokenState::Loaded && !m_tokenEdited) {
        m_tokenReadStarted = true;
        deliver<modelaccess::TokenLookup>(this,
            m_store.loadToken(instance.id, security::Keychain::Unlocking::AsksTheUser),
            [this](const modelaccess::TokenLookup& lookup) {
                applyTokenLookup(lookup);
                startTest();
            });
        return;
    }
    startTest();
}

void ProviderEditorModel::startTest()
{
    if (m_tokenState == TokenState::Failed && !m_tokenEdited) {
        finishTest(L(QStringLiteral("test_failed_prefix")) + m_tokenFailureReason);
        return;
    }
    auto api = modelaccess::ChatGPTAPI::create(m_token, instance.modelId, QString(), 0.2,
        instance.contextLength.value_or(kDefaultContextLength), false, instance.provider, instance.baseURL,
        false);
    m_testAPI = api;
    runTest(this, api, [this](QString result) { finishTest(std::move(result)); });
}

ProviderEditorModel::~ProviderEditorModel()
{
    if (!m_testing || !m_testAPI || !m_testAPI->lastTask)
        return;
    // The abort ends the test at once, from inside this destructor: the view that owns us is being
    // torn down, so its slots must not hear of it.
    blockSignals(true);
    m_testAPI->lastTask->cancel();
}

void ProviderEditorModel::finishTest(QString result)
{
    m_testAPI.reset();
    m_testResult = std::move(result);
    m_testing = false;
    Q_EMIT testResultChanged();
    Q_EMIT testingChanged();
}

QString ProviderEditorModel::contextLengthText(const QLocale& locale) const
{
    return locale.toString(instance.contextLength.value_or(kDefaultContextLength));
}

bool ProviderEditorModel::setContextLengthText(const QString& text, const QLocale& locale)
{
    bool ok = false;
    const qlonglong value = locale.toLongLong(text.trimmed(), &ok);
    if (!ok || value <= 0)
        return false;
    instance.contextLength = value;
    return true;
}

ProviderEditorModel::BaseURLWarning ProviderEditorModel::baseURLWarning() const
{
    return baseURLWarning(instance.baseURL);
}

ProviderEditorModel::BaseURLWarning ProviderEditorModel::baseURLWarning(const QString& text)
{
    if (text.isEmpty())
        return BaseURLWarning::None;
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty()
        || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return BaseURLWarning::NotAnAddress;
    if (scheme == QLatin1String("http") && !network::isLoopbackHost(url.host()))
        return BaseURLWarning::Unencrypted;
    return BaseURLWarning::None;
}

} // namespace velmora::settings
