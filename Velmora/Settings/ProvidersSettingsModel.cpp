/*
 * Answers what the providers tab shows and carries out its picks, sign-ins, edits and deletions.
 * Its own state is small: the hovered rows, the removals under way and the last removal error. The
 * rest is read at each call from the instance store, the catalogue manager, the session and the
 * user defaults, whose change signals the constructor merges into changed(). Sign-in and removal
 * may finish after this object is gone, so they hold it through a QPointer.
 */
#include "Velmora/Settings/ProvidersSettingsModel.h"

#include "BetterAuth/BetterAuthClient.h"
#include "BetterAuth/BetterAuthError.h"
#include "BetterAuthBrowserOTT/BrowserOTT.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Notifications.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Velmora/ModelAccess/AuthClient.h"
#include "Velmora/ModelAccess/ModelDisplayName.h"
#include "Velmora/ModelAccess/ModelSelectionManager.h"
#include "Velmora/ModelAccess/ProviderStore.h"
#include "Velmora/Pickers/ModelPicks.h"
#include "Velmora/Settings/Deliver.h"
#include "Velmora/Storage/ConversationViewModel.h"
#include "Velmora/Storage/SettingsKeys.h"

#include <QCoroTask>
#include <QPointer>

namespace velmora::settings {

using foundation::diag;
using foundation::L;
using foundation::LF;
using modelaccess::CustomModelInstance;
using modelaccess::RemoteModelItem;
namespace Defaults = storage::Defaults;
namespace Notifications = foundation::Notifications;

namespace {

// The guard is taken by value, so it lives in the coroutine's frame; a manager already destroyed
// ends the task without a fetch.
QCoro::Task<void> refreshCatalogueTask(QPointer<modelaccess::ModelSelectionManager> manager)
{
    if (!manager)
        co_return;
    auto refresh = manager->refresh();
    co_await std::move(refresh);
}

// Signs in, then refreshes the session and after it the catalogue, so that the models are fetched
// under the new session. The client is a plain pointer used after each wait: it must outlive the
// whole run.
QCoro::Task<void> runSignIn(QPointer<ProvidersSettingsModel> model, betterauth::BetterAuthClient* client,
    QPointer<modelaccess::ModelSelectionManager> manager)
{
    diag(QStringLiteral("[AUTH] ProvidersSettingsView.defaultPick.loginRequired -> start signIn"));
    std::exception_ptr failure;
    // A failure is kept and logged, not passed on: the session and the catalogue are refreshed
    // after a failed sign-in too.
    try {
        auto task = modelaccess::browserSignIn(
            client, QString::fromLatin1(ProvidersSettingsModel::kAuthRedirectURI));
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        diag(QStringLiteral("[AUTH] ProvidersSettingsView.signIn error: ")
            + betterauth::describeError(failure));
    else
        diag(QStringLiteral("[AUTH] ProvidersSettingsView.signIn returned (resume received)"));
    auto refresh = client->session().refreshSession();
    co_await std::move(refresh);
    const auto& session = client->session().data();
    diag(QStringLiteral("[AUTH] ProvidersSettingsView.afterRefresh user= ")
        + (session ? foundation::contentForLog(session->user.email) : QStringLiteral("<nil>")));
    auto catalogue = refreshCatalogueTask(manager);
    co_await std::move(catalogue);
    // The page may have closed during the waits above.
    if (model)
        Q_EMIT model->signInFinished();
}

} // namespace

ProvidersSettingsModel::ProvidersSettingsModel(modelaccess::ProviderStore& store,
    modelaccess::ModelSelectionManager& manager, betterauth::BetterAuthClient& client, QObject* parent)
    : QObject(parent)
    , m_store(store)
    , m_manager(manager)
    , m_client(client)
{
    connect(&store, &modelaccess::ProviderStore::providersChanged, this, &ProvidersSettingsModel::changed);
    connect(&store, &modelaccess::ProviderStore::tokenLoaded, this, &ProvidersSettingsModel::changed);
    connect(&manager, &modelaccess::ModelSelectionManager::providersChanged, this,
        &ProvidersSettingsModel::changed);
    connect(&manager, &modelaccess::ModelSelectionManager::modelsByProviderChanged, this,
        &ProvidersSettingsModel::changed);
    connect(&manager, &modelaccess::ModelSelectionManager::isFetchingChanged, this,
        &ProvidersSettingsModel::changed);
    connect(&manager, &modelaccess::ModelSelectionManager::errorMessageChanged, this,
        &ProvidersSettingsModel::changed);
    connect(
        &client.session(), &betterauth::SessionStore::dataChanged, this, &ProvidersSettingsModel::changed);
    // Only the four settings that decide the default model matter here; a change to another key
    // must not make the page lay out again.
    connect(&foundation::UserDefaults::standard(), &foundation::UserDefaults::valueChanged, this,
        [this](const QString& key) {
            if (key == Defaults::defaultSource().name()
                || key == Defaults::selectedProviderInstanceId().name()
                || key == Defaults::selectedModelId().name() || key == Defaults::selectedProvider().name())
                Q_EMIT changed();
        });
    // A sign-out or a changed session fetches the catalogue again. The handler emits nothing
    // itself: the page learns of the outcome through the manager's signals connected above.
    auto& center = foundation::NotificationCenter::defaultCenter();
    for (QLatin1StringView name :
        { Notifications::BetterAuthSignedOut, Notifications::BetterAuthSessionChanged })
        center.addObserver(QString(name), this, [this](const QVariantMap&) { refreshCatalogue(); });
}

// A custom instance that is still stored wins, then the notice for a deleted one, and last the
// account model named by the settings. With both of those settings empty, the label is that of
// kBuiltInModel under "openai".
QString ProvidersSettingsModel::defaultModelLabel() const
{
    const storage::DefaultModelInstance chosen = storage::defaultModelInstance(m_store.providers());
    if (chosen.instance)
        return modelaccess::instanceDisplayName(*chosen.instance);
    // The models the settings still name were the deleted instance's, not what any bot uses.
    if (chosen.missing)
        return L(QStringLiteral("no_default_model"));
    QString provider = Defaults::selectedProvider().get();
    if (provider.isEmpty())
        provider = QStringLiteral("openai");
    QString model = Defaults::selectedModelId().get();
    if (model.isEmpty())
        model = QString::fromLatin1(kBuiltInModel);
    return modelaccess::modelDisplayName(model, provider, m_manager);
}

bool ProvidersSettingsModel::defaultModelMissing() const
{
    return storage::defaultModelInstance(m_store.providers()).missing;
}

// The source is checked as well as the id: while it says "account", an instance whose id is still
// in the settings is not the default.
bool ProvidersSettingsModel::isDefaultInstance(const QString& id) const
{
    return Defaults::defaultSource().get() == QLatin1String("provider")
        && Defaults::selectedProviderInstanceId().get() == id;
}

// Provider and slug must both match, so the same slug offered by two providers marks one of them.
bool ProvidersSettingsModel::isDefaultRemote(const RemoteModelItem& model) const
{
    return Defaults::defaultSource().get() == QLatin1String("account")
        && Defaults::selectedProvider().get() == model.provider
        && Defaults::selectedModelId().get() == model.slug;
}

// No token in the lookup and an empty token both give false.
bool ProvidersSettingsModel::canMakeDefault(const QString& id) const
{
    // Asked while the page lays out its rows: never waits for the keychain (the rows are laid out
    // again when its answer arrives).
    const std::optional<QString> token = m_store.cachedToken(id).token;
    return token && !token->isEmpty();
}

// A keyring failure is told apart from the plain advice to set a token, since the user may have
// stored one already.
QString ProvidersSettingsModel::makeDefaultHelp(const QString& id) const
{
    if (canMakeDefault(id))
        return {};
    const modelaccess::TokenLookup lookup = m_store.cachedToken(id);
    if (lookup.keyringFailed())
        return LF(QStringLiteral("token_unreadable_format"), { lookup.keyringReason });
    return L(QStringLiteral("请先配置 Token"));
}

bool ProvidersSettingsModel::keyLocked(const QString& id) const
{
    return m_store.cachedToken(id).status == modelaccess::TokenLookup::Status::KeyringLocked;
}

bool ProvidersSettingsModel::signedIn() const
{
    return m_client.session().data().has_value();
}

void ProvidersSettingsModel::selectDefaultInstance(const CustomModelInstance& instance)
{
    pickers::writeDefaultInstance(instance);
}

// The sign-in is not told which model was picked, so the pick is not applied here once it ends.
void ProvidersSettingsModel::selectDefaultRemote(const RemoteModelItem& model)
{
    if (!signedIn()) {
        startSignIn();
        return;
    }
    pickers::writeDefaultRemote(model);
}

CustomModelInstance ProvidersSettingsModel::newInstance()
{
    CustomModelInstance instance;
    instance.id = CustomModelInstance::newId();
    instance.name = L(QStringLiteral("我的模型"));
    instance.provider = QStringLiteral("openai");
    return instance;
}

// The id is new each time, so one template can yield several instances. The provider is "openai"
// whatever the model's own provider is.
CustomModelInstance ProvidersSettingsModel::instanceFromTemplate(const RemoteModelItem& model)
{
    CustomModelInstance instance;
    instance.id = CustomModelInstance::newId();
    instance.name = model.name;
    instance.modelId = model.slug;
    instance.provider = QStringLiteral("openai");
    instance.contextLength = model.contextTokens;
    return instance;
}

namespace {

// Returns whether the hovered row changed, so that hoverChanged() is emitted for real changes
// alone. Moving from row A to row B with B's enter first sets B; A's late leave finds B there and
// returns false, keeping B.
bool trackHover(std::optional<QString>& hovered, const QString& id, bool entered)
{
    if (entered) {
        if (hovered == id)
            return false;
        hovered = id;
        return true;
    }
    if (hovered != id)
        return false;
    hovered.reset();
    return true;
}

} // namespace

void ProvidersSettingsModel::hoverCustom(const QString& id, bool entered)
{
    if (trackHover(m_hoveredCustomId, id, entered))
        Q_EMIT hoverChanged();
}

void ProvidersSettingsModel::hoverRemote(const QString& id, bool entered)
{
    if (trackHover(m_hoveredRemoteId, id, entered))
        Q_EMIT hoverChanged();
}

// Emits changed() itself, so the page's update does not hang on the store's own signal.
void ProvidersSettingsModel::saveEdited(const CustomModelInstance& instance)
{
    m_store.upsert(instance);
    Q_EMIT changed();
}

// A second request for the same id is ignored while the first runs. The id is marked and changed()
// emitted before the keychain is asked, so the page can show the removal under way.
void ProvidersSettingsModel::removeInstance(const QString& id)
{
    if (m_removing.contains(id))
        return;
    m_removing.insert(id);
    m_removalError.clear();
    Q_EMIT changed();
    // The store outlives the page: the user may leave it (another tab) while an unlock prompt holds
    // the token, and the deletion they asked for still ends once it is gone.
    QPointer<ProvidersSettingsModel> self(this);
    // The callback uses this pointer, not m_store, because the model may be gone by then; it also
    // copies the id, which arrives by reference.
    modelaccess::ProviderStore* store = &m_store;
    deliver<std::optional<security::KeychainError>>(
        store, m_store.removeToken(id), [self, store, id](std::optional<security::KeychainError> error) {
            // The instance goes only after its token did; an error leaves it in the store for
            // another try.
            if (!error)
                store->remove(id);
            if (self)
                self->finishRemoval(id, error);
        });
}

// Runs for success and refusal alike, and unmarks the id first so that listeners to changed() see
// the removal ended. A success leaves the error text alone: if A is refused and B, begun earlier,
// then succeeds, A's message stays until the next removal starts.
void ProvidersSettingsModel::finishRemoval(
    const QString& id, const std::optional<security::KeychainError>& refusal)
{
    m_removing.remove(id);
    if (refusal) {
        const modelaccess::TokenLookup::Status failure = modelaccess::keyringFailure(refusal->status());
        m_removalError = failure == modelaccess::TokenLookup::Status::KeyringLocked
            ? L(QStringLiteral("instance_delete_locked"))
            : foundation::LF(QStringLiteral("instance_delete_failed_format"),
                { modelaccess::keyringFailureText(*refusal), modelaccess::keyringFailureAdvice(failure) });
    }
    Q_EMIT changed();
}

void ProvidersSettingsModel::appear()
{
    refreshCatalogue();
}

// The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
// handle. signInFinished() reports the end.
void ProvidersSettingsModel::startSignIn()
{
    runSignIn(this, &m_client, &m_manager);
}

void ProvidersSettingsModel::refreshCatalogue()
{
    refreshCatalogueTask(&m_manager);
}

} // namespace velmora::settings
