/*
 * Tests the picker's view model, and the list, card, icon and panel classes around it, without a
 * real account, keyring or server. PickerFixture joins a fake server, an in-memory keychain and
 * fake account hooks; a typical test loads the catalogue, builds a view model over the manager and
 * the store, taps or hovers rows, and reads back roles, signals and written settings. Hover delays
 * run on a fake scheduler that moves only when told to, while loads, sign-ins and deferred picks
 * need the real event loop and are polled with waitFor. Settings, hooks, icon cache and panel
 * bridges are process-wide, so tests put them back.
 */
#include "Velmora/Pickers/ModelPickerViewModel.h"

#include "Platform/Desktop/FakeScheduler.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Notifications.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Foundation/Worker.h"
#include "Platform/Security/InMemoryKeychain.h"
#include "Velmora/ModelAccess/BackendEnvironment.h"
#include "Velmora/Pickers/ModelDetailCard.h"
#include "Velmora/Pickers/ModelDetailPanelBridge.h"
#include "Velmora/Pickers/ModelPickerPanelBridge.h"
#include "Velmora/Pickers/ModelPickerPopover.h"
#include "Velmora/Pickers/PickerAccount.h"
#include "Velmora/Pickers/PickerListView.h"
#include "Velmora/Pickers/PickerRowDelegate.h"
#include "Velmora/Pickers/ProviderIconView.h"
#include "Velmora/Pickers/ProviderIcons.h"
#include "Velmora/Pickers/QuickModelPickerView.h"
#include "Velmora/Storage/SettingsKeys.h"
#include "VelmoraServiceKit/ServiceConfig.h"
#include "tests/fakes/FakeServiceServer.h"
#include "tests/support/AwaitTask.h"
#include "tests/support/TempHome.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QIdentityProxyModel>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QSet>
#include <QSignalSpy>
#include <QStyleOptionViewItem>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::pickers;
using namespace std::chrono_literals;
using modelaccess::CustomModelInstance;
using modelaccess::ModelSelectionManager;
using modelaccess::ProviderStore;
using modelaccess::RemoteModelItem;
using Kind = PickerRow::Kind;

namespace {

// Runs the event loop until `done` holds; false when it still does not after a generous while.
template <typename F> bool waitFor(F done)
{
    // The 20 seconds are a ceiling, not a delay: the wait returns as soon as the condition holds.
    return QTest::qWaitFor(done, 20000);
}

// Everything a view model needs, made fresh for each test. The constructor body relies on server
// and keychain, which are ready by then as initialised members. Manager and store are pointers so
// that a test can replace them and start as after a restart.
class PickerFixture : public ::testing::Test {
protected:
    PickerFixture()
    {
        // Written before the manager is made, so its requests go to the fake server from the first
        // one on.
        foundation::UserDefaults::standard().set(
            QString::fromLatin1(modelaccess::BackendEnvironment::kBaseURLOverrideKey),
            server.baseURL().toString());
        security::Keychain::setSharedForTesting(keychain);
        store = std::make_unique<ProviderStore>(keychain);
        manager
            = std::make_unique<ModelSelectionManager>(home.cacheHome() + QStringLiteral("/catalogue.json"));
        // The installed hooks hold this fixture's address, so they must be taken out before it is
        // gone; the destructor does that.
        installPickerAccountHooks(hooks());
    }
    ~PickerFixture() override
    {
        // A reload the pickers started ends against this test's server rather than running on
        // into a later test; destroying the catalogue ends what still waits on it.
        EXPECT_TRUE(waitFor([this] { return !manager->isFetching(); }));
        resetPickerAccountHooks();
        security::Keychain::setSharedForTesting(nullptr);
    }

    // The fake account: a sign-in that fails or signs the user in.
    PickerAccountHooks hooks()
    {
        PickerAccountHooks result;
        // A plain lambda that forwards to a static coroutine. Were the lambda itself the
        // coroutine, its captured pointer would live in the lambda object, which may be gone when
        // the coroutine resumes; parameters are kept in the coroutine's own frame.
        result.signIn = [this](QString redirect) -> QCoro::Task<std::optional<QString>> {
            return fakeSignIn(this, std::move(redirect));
        };
        // There is never a stored session here, so whether the user is signed in shows only
        // through currentUserEmail.
        result.hasSession = [] { return false; };
        result.currentUserEmail = [this] { return signedInEmail; };
        return result;
    }
    static QCoro::Task<std::optional<QString>> fakeSignIn(PickerFixture* self, QString redirect)
    {
        // Noted before the outcome is chosen, so failed attempts are listed too.
        self->signInRedirects << redirect;
        if (self->signInFails)
            co_return QStringLiteral("The sign-in was cancelled.");
        // The next call of currentUserEmail returns this address, which is how a finished sign-in
        // becomes visible to the picker.
        self->signedInEmail = QStringLiteral("ann@example.com");
        // No value means success; a value is the error text to report.
        co_return std::nullopt;
    }

    // Returns only when the load has ended, so callers can read the catalogue on the next line.
    void loadCatalogue() { test::awaitTask(manager->refresh()); }

    // Adds two deliberately different instances: I-A has a base URL and gets a token, I-B has
    // neither. Tests of badges and written keys depend on that difference.
    void addInstances()
    {
        CustomModelInstance a;
        a.id = QStringLiteral("I-A");
        a.name = QStringLiteral("Local A");
        a.modelId = QStringLiteral("llama3");
        a.baseURL = QStringLiteral("http://127.0.0.1:9/v1");
        CustomModelInstance b;
        b.id = QStringLiteral("I-B");
        b.name = QStringLiteral("Local B");
        b.modelId = QStringLiteral("qwen2");
        store->setProviders({ a, b });
        (void)::velmora::test::awaitTask(store->storeToken(QStringLiteral("sk-test"), a.id));
    }

    // Finds a row by kind and id, since custom instances and account models keep their ids in
    // different members. Returns -1 when there is none, so a caller that taps the result needs the
    // data loaded first: rowOf(model, Kind::Remote, "m-gpt-4o") finds nothing before
    // loadCatalogue.
    int rowOf(const ModelPickerViewModel& model, Kind kind, const QString& id) const
    {
        for (int i = 0; i < model.rows().size(); ++i) {
            const PickerRow& row = model.rows()[i];
            if (row.kind == kind && (kind == Kind::Instance ? row.instance.id : row.item.id) == id)
                return i;
        }
        return -1;
    }

    test::TempHome home;
    test::FakeServiceServer server;
    // Shared with the store and with the global keychain, so a failure set here reaches both.
    std::shared_ptr<security::InMemoryKeychain> keychain = std::make_shared<security::InMemoryKeychain>();
    std::unique_ptr<ProviderStore> store;
    std::unique_ptr<ModelSelectionManager> manager;
    // Time for hover delays: nothing scheduled on it runs until a test advances it.
    desktop::FakeScheduler scheduler;
    bool signInFails = false;
    // Empty while signed out. Tests set or reset it directly to play a change of account.
    std::optional<QString> signedInEmail;
    // One entry for each sign-in started, so its length counts the attempts.
    QStringList signInRedirects;
};

} // namespace

// The mark on an entry is derived from the login flag and not stored: it is checked after a load,
// after a read from the cache, and after the flag has changed.
TEST_F(PickerFixture, SignInMarksFollowTheSignedInFlagAndStayOutOfTheCacheFile)
{
    loadCatalogue();
    const RemoteModelItem first = manager->modelsByProvider().value("openai").first();
    EXPECT_TRUE(first.needsSignIn) << "signed out: every entry needs sign-in";

    // The cache file keeps its format: no sign-in mark in it. It is saved on the files worker.
    foundation::waitForWorkersForTesting();
    QFile cache(manager->cacheURL());
    ASSERT_TRUE(cache.open(QIODevice::ReadOnly));
    EXPECT_FALSE(cache.readAll().contains("needsSignIn"));

    // A catalogue read from the cache is marked too, and re-marked as soon as the flag changes.
    ModelSelectionManager restarted(manager->cacheURL());
    // A second manager on the same file stands for the next start of the program; it has its
    // entries before any request is made.
    ASSERT_FALSE(restarted.providers().isEmpty());
    EXPECT_TRUE(restarted.modelsByProvider().value("openai").first().needsSignIn);
    QSignalSpy changed(&restarted, &ModelSelectionManager::modelsByProviderChanged);
    restarted.setIsLoggedIn(true);
    // One signal for the whole catalogue, not one for each entry that was re-marked.
    EXPECT_EQ(changed.count(), 1);
    for (const auto& items : restarted.modelsByProvider()) {
        for (const auto& item : items)
            EXPECT_FALSE(item.needsSignIn) << qPrintable(item.id);
    }
    restarted.setIsLoggedIn(true);
    EXPECT_EQ(changed.count(), 1) << "no change, no signal";

    // The flag is set before the load here, the other order from above, so the fresh entries have
    // to pick it up as they are made.
    manager->setIsLoggedIn(true);
    loadCatalogue();
    EXPECT_FALSE(manager->modelsByProvider().value("openai").first().needsSignIn) << "a load while signed in";
}

// A default pick writes settings in a fixed order, which observers of single keys see; a picker
// with callbacks hands the pick to its host and writes nothing.
TEST_F(PickerFixture, PicksWriteTheirKeysInOrderOrCallTheHost)
{
    addInstances();
    manager->setIsLoggedIn(true);
    loadCatalogue();
    using storage::Defaults::maxToken;
    // One pick and its outcome. The list holds the keys in the order in which they must be
    // written, and is empty where the callbacks take the pick.
    struct Case {
        const char* name;
        Kind kind;
        const char* id;
        bool callbacks;
        QStringList written;
    };
    const std::vector<Case> cases {
        { "instance, default pick", Kind::Instance, "I-A", false,
            { "selectedModelId", "selectedProvider", "proxyAddress", "selectedProviderInstanceId",
                "defaultSource" } },
        { "instance with an empty base URL still writes proxyAddress", Kind::Instance, "I-B", false,
            { "selectedModelId", "selectedProvider", "proxyAddress", "selectedProviderInstanceId",
                "defaultSource" } },
        { "account model with context", Kind::Remote, "m-gpt-4o", false,
            { "selectedModelId", "selectedProvider", "maxToken", "defaultSource",
                "selectedProviderInstanceId" } },
        { "instance with callbacks", Kind::Instance, "I-A", true, {} },
        { "account model with callbacks", Kind::Remote, "m-gpt-4o", true, {} },
    };
    for (const Case& c : cases) {
        // Cleared before the recorder is connected, so that each case starts from the same
        // settings and the removals are not recorded as writes.
        for (const char* key : { "selectedModelId", "selectedProvider", "proxyAddress",
                 "selectedProviderInstanceId", "defaultSource", "maxToken" })
            foundation::UserDefaults::standard().remove(QString::fromLatin1(key));
        QStringList picked;
        int dismissed = 0;
        PickerConfig config = PickerConfig::defaultModel();
        if (c.callbacks) {
            config.onPickInstance = [&picked](const CustomModelInstance& i) { picked << i.id; };
            config.onPickRemote
                = [&picked](const RemoteModelItem& item) { picked << item.provider + "/" + item.slug; };
        }
        ModelPickerViewModel model(
            ModelPickerViewModel::Form::Quick, config, manager.get(), store.get(), &scheduler);
        model.setOnDismiss([&dismissed] { ++dismissed; });
        QStringList written;
        // The sender lives as long as the process while the lambda refers to a local list, so the
        // connection is cut by hand once the pick is over.
        auto connection = QObject::connect(&foundation::UserDefaults::standard(),
            &foundation::UserDefaults::valueChanged, [&written](const QString& key) { written << key; });
        model.tapRow(rowOf(model, c.kind, QString::fromLatin1(c.id)));
        // tapRow has returned and nothing has happened yet: the quick form leaves the pick to a
        // later turn of the event loop.
        EXPECT_TRUE(written.isEmpty() && dismissed == 0) << c.name << ": the pick runs after the click";
        // The pick writes every key before it dismisses.
        ASSERT_TRUE(waitFor([&] { return dismissed == 1; })) << c.name;
        QObject::disconnect(connection);
        // Compares order as well as content. An instance pick ends with defaultSource, an account
        // pick with selectedProviderInstanceId.
        EXPECT_EQ(written, c.written) << c.name;
        // Exactly one call with callbacks, none without, so no pick is both reported and handled
        // by default.
        EXPECT_EQ(picked.size(), c.callbacks ? 1 : 0) << c.name;
    }

    // An account model without a context size leaves maxToken alone; the check marks follow the keys.
    foundation::UserDefaults::standard().set(QStringLiteral("maxToken"), 777);
    // The popover form this time. Its pick is done when tapRow returns, which is why the checks
    // below do not wait.
    ModelPickerViewModel model(ModelPickerViewModel::Form::Popover, PickerConfig::defaultModel(),
        manager.get(), store.get(), &scheduler);
    int noContext = -1;
    // There is no break, so the last model without a context size is the one used.
    for (int i = 0; i < model.rows().size(); ++i) {
        if (model.rows()[i].kind == Kind::Remote && !model.rows()[i].item.contextTokens)
            noContext = i;
    }
    ASSERT_GE(noContext, 0) << "the sample catalogue has a model without a context size";
    model.tapRow(noContext);
    // Still the value set above: with no context size to write, the user's own limit is kept.
    EXPECT_EQ(storage::Defaults::maxToken().get(), 777);
    EXPECT_TRUE(model.data(model.index(noContext), ModelPickerViewModel::SelectedRole).toBool());
    // An account pick also empties the instance id, or the settings would name both an instance
    // and an account model.
    EXPECT_EQ(storage::Defaults::selectedProviderInstanceId().get(), QString());
}

// Covers which row shows a badge, which a check mark, and what is painted when a row would have
// both. The two kinds of row differ: a selected instance without a token shows its check mark, a
// selected account model that needs sign-in shows its badge.
TEST_F(PickerFixture, BadgesAndCheckMarks)
{
    addInstances();
    loadCatalogue();
    // Written straight to the settings instead of through a tap. The model reads them when a role
    // is asked for, so later changes in this test need no new model.
    storage::Defaults::defaultSource().set(QStringLiteral("provider"));
    storage::Defaults::selectedProviderInstanceId().set(QStringLiteral("I-B"));
    ModelPickerViewModel model(ModelPickerViewModel::Form::Quick, PickerConfig::defaultModel(), manager.get(),
        store.get(), &scheduler);
    auto badge = [&](Kind kind, const char* id) {
        return model.data(model.index(rowOf(model, kind, id)), ModelPickerViewModel::BadgeRole).toString();
    };
    auto selected = [&](Kind kind, const char* id) {
        return model.data(model.index(rowOf(model, kind, id)), ModelPickerViewModel::SelectedRole).toBool();
    };
    EXPECT_EQ(badge(Kind::Instance, "I-A"), QString()) << "has a token";
    EXPECT_TRUE(selected(Kind::Instance, "I-B"));
    EXPECT_EQ(badge(Kind::Instance, "I-B"), QString())
        << "selected without a token: the check mark, not the badge";
    // Moving the selection to I-A takes the check mark from I-B, whose missing token can now show
    // as a badge.
    storage::Defaults::selectedProviderInstanceId().set(QStringLiteral("I-A"));
    // The rows ask for tokens while they paint: the keychain answers off the main thread, and the row
    // follows.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !badge(Kind::Instance, "I-B").isEmpty(); }, 20000))
        << "not configured";

    storage::Defaults::defaultSource().set(QStringLiteral("account"));
    storage::Defaults::selectedProvider().set(QStringLiteral("openai"));
    // The settings name an account model by provider and slug, whereas rows are looked up by id:
    // openai/gpt-4o here and m-gpt-4o below are the same model.
    storage::Defaults::selectedModelId().set(QStringLiteral("openai/gpt-4o"));
    EXPECT_TRUE(selected(Kind::Remote, "m-gpt-4o"));
    EXPECT_FALSE(badge(Kind::Remote, "m-gpt-4o").isEmpty()) << "the sign-in badge shows even when selected";
    // The row draws the badge alone: no check mark beside it. A selected row without a badge does
    // draw its check mark, so the comparison below can tell the two apart.
    struct Unchecked final : QIdentityProxyModel {
        // Answers false for the selected role and passes every other role through, so a difference
        // between the two paintings can come only from the check mark.
        QVariant data(const QModelIndex& index, int role) const override
        {
            return role == ModelPickerViewModel::SelectedRole ? QVariant(false)
                                                              : QIdentityProxyModel::data(index, role);
        }
    } unchecked;
    unchecked.setSourceModel(&model);
    // Paints one row into an image, with size, font and palette fixed, so that two paintings can
    // be compared pixel by pixel.
    const auto paintRow = [&](const QModelIndex& index) {
        PickerRowDelegate delegate;
        QStyleOptionViewItem option;
        option.rect = QRect(0, 0, 360, 40);
        option.font = QApplication::font();
        option.fontMetrics = QFontMetrics(option.font);
        option.palette = QApplication::palette();
        QImage image(option.rect.size(), QImage::Format_ARGB32);
        // Image memory starts out undefined; without the fill, equal rows could compare as
        // different.
        image.fill(Qt::white);
        QPainter painter(&image);
        delegate.paint(&painter, option, index);
        return image;
    };
    const QModelIndex row = model.index(rowOf(model, Kind::Remote, "m-gpt-4o"));
    EXPECT_EQ(paintRow(row), paintRow(unchecked.mapFromSource(row))) << "a check mark beside the badge";
    if (const QString dir = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR"); !dir.isEmpty())
        paintRow(row).save(dir + QStringLiteral("/picker-row-sign-in-selected.png"));
    storage::Defaults::defaultSource().set(QStringLiteral("provider"));
    // The counterpart: a selected row with no badge, whose two paintings must differ. It proves
    // that the comparison above is able to notice a check mark at all.
    const QModelIndex instanceRow = model.index(rowOf(model, Kind::Instance, "I-A"));
    ASSERT_TRUE(selected(Kind::Instance, "I-A"));
    ASSERT_EQ(badge(Kind::Instance, "I-A"), QString());
    EXPECT_NE(paintRow(instanceRow), paintRow(unchecked.mapFromSource(instanceRow)))
        << "the model in use without a badge shows no check mark";
}

// Only a keyring that answered can tell that an instance has no token. In each state in which it cannot
// give a stored token now, the instance is not marked "not configured" (the chat's banner says the
// state when a bot uses it); a locked keyring is said, as the chat and the instance's sheet say it. Once
// it answers again, only the instance without a token is marked.
TEST_F(PickerFixture, OnlyATokenTheKeyringSaysIsMissingIsMarkedNotConfigured)
{
    addInstances();
    // None: the keyring answers.
    const std::optional<std::int32_t> states[] = { security::KeychainStatus::InteractionNotAllowed,
        security::KeychainStatus::NotAvailable, security::KeychainStatus::NoAnswer,
        security::KeychainStatus::Internal, security::KeychainStatus::SessionBusSilent, std::nullopt };
    const QString notConfigured = foundation::L(QStringLiteral("not_configured"));
    const QString locked = foundation::L(QStringLiteral("keyring_locked_badge"));
    for (const std::optional<std::int32_t>& state : states) {
        SCOPED_TRACE(
            state ? "keyring status " + std::to_string(*state) : std::string("a keyring that answers"));
        // Set before the new store is made, so already its first read meets this state.
        keychain->setFailure(state);
        // A store that has not read the tokens yet, as after a start.
        store = std::make_unique<ProviderStore>(keychain);
        // Made inside the loop, so it is gone before the next pass replaces the store it points
        // to.
        ModelPickerViewModel model(ModelPickerViewModel::Form::Quick, PickerConfig::defaultModel(),
            manager.get(), store.get(), &scheduler);
        QSet<QString> answered;
        QObject::connect(
            store.get(), &ProviderStore::tokenLoaded, &model, [&](const QString& id) { answered << id; });
        const auto badge = [&](const char* id) {
            return model.data(model.index(rowOf(model, Kind::Instance, id)), ModelPickerViewModel::BadgeRole)
                .toString();
        };
        // Asking for a badge is also what starts the read of that token. Until the answer is in,
        // the row shows nothing rather than a guess that would flicker.
        EXPECT_EQ(badge("I-A").toStdString(), "") << "asked while the keyring is being read";
        EXPECT_EQ(badge("I-B").toStdString(), "") << "asked while the keyring is being read";
        // Both reads have to end first; a check after only one would compare a settled row with an
        // unsettled one.
        ASSERT_TRUE(waitFor([&] {
            return answered.contains(QStringLiteral("I-A")) && answered.contains(QStringLiteral("I-B"));
        }));
        const bool isLocked = state == security::KeychainStatus::InteractionNotAllowed;
        EXPECT_EQ(badge("I-A").toStdString(), (isLocked ? locked : QString()).toStdString())
            << "its token is stored";
        // I-B has no token, but only an answering keyring can say so. Locked gives the locked
        // badge, the other failures such as NotAvailable give none, and the last state, with no
        // failure, gives "not configured".
        EXPECT_EQ(badge("I-B").toStdString(),
            (isLocked       ? locked
                    : state ? QString()
                            : notConfigured)
                .toStdString());
    }
    keychain->setFailure(std::nullopt);
}

// The default picker marks the model that bots following the default use, also before anything was
// picked (the built-in model), and nothing while the default instance is gone.
TEST_F(PickerFixture, TheDefaultPickerMarksTheModelBotsUse)
{
    // The sample catalogue lacks the built-in model, so an entry with the slug velmora-1-mini is
    // put in front. Without it the first case would have no row to mark.
    QByteArray body = test::FakeServiceServer::sampleCatalogue();
    body.replace(R"("models":[)",
        R"("models":[{"id":"m-mini","name":"Velmora Mini","provider":"openai","slug":"velmora-1-mini"},)");
    // Has to be in place before loadCatalogue asks for it.
    server.setCatalogue(body, std::nullopt);
    addInstances();
    manager->setIsLoggedIn(true);
    loadCatalogue();
    // Settings to start from and the ids that must then be marked. Provider and slug have to
    // agree: openai/o4-mini under anthropic marks nothing.
    struct Case {
        const char* what;
        QString defaultSource, instanceId, provider, modelId;
        QStringList marked;
    };
    const Case cases[] = {
        { "nothing picked yet: the built-in model", {}, {}, {}, {}, { "m-mini" } },
        { "an account model", "account", {}, "openai", "openai/o4-mini", { "m-o4-mini" } },
        { "an account model of another provider", "account", {}, "anthropic", "openai/o4-mini", {} },
        { "an instance", "provider", "I-B", "openai", "qwen2", { "I-B" } },
        { "the default instance is gone", "provider", "I-GONE", "openai", "velmora-1-mini", {} },
    };
    for (const Case& c : cases) {
        for (const char* key :
            { "defaultSource", "selectedProviderInstanceId", "selectedProvider", "selectedModelId" })
            foundation::UserDefaults::standard().remove(QString::fromLatin1(key));
        // An empty source means that nothing was ever picked: all four keys stay unset, and are
        // not written as empty strings, so that their defaults apply.
        if (!c.defaultSource.isEmpty()) {
            storage::Defaults::defaultSource().set(c.defaultSource);
            storage::Defaults::selectedProviderInstanceId().set(c.instanceId);
            storage::Defaults::selectedProvider().set(c.provider);
            storage::Defaults::selectedModelId().set(c.modelId);
        }
        ModelPickerViewModel model(ModelPickerViewModel::Form::Quick, PickerConfig::defaultModel(),
            manager.get(), store.get(), &scheduler);
        // Gathers every marked row instead of checking the expected one, so a second mark is
        // caught too.
        QStringList marked;
        for (int row = 0; row < model.rowCount(); ++row) {
            if (model.data(model.index(row), ModelPickerViewModel::SelectedRole).toBool())
                marked << model.data(model.index(row), ModelPickerViewModel::ItemIdRole).toString();
        }
        EXPECT_EQ(marked, c.marked) << c.what << ": " << qPrintable(marked.join(','));
    }
}

// A tap on a model that needs sign-in starts the sign-in and reloads the catalogue afterwards,
// whatever came of it. The tap itself picks nothing and leaves the picker open.
TEST_F(PickerFixture, ATapThatNeedsSignInWritesNothingAndRefreshesAfterAFailedSignIn)
{
    loadCatalogue();
    const int requestsBefore = int(server.modelsRequests().size());
    // The failure has to come first: after the successful pass the manager is logged in, and a tap
    // would be an ordinary pick.
    for (const bool fails : { true, false }) {
        signInFails = fails;
        ModelPickerViewModel model(ModelPickerViewModel::Form::Quick, PickerConfig::defaultModel(),
            manager.get(), store.get(), &scheduler);
        int dismissed = 0;
        model.setOnDismiss([&dismissed] { ++dismissed; });
        QStringList written;
        auto connection = QObject::connect(&foundation::UserDefaults::standard(),
            &foundation::UserDefaults::valueChanged, [&written](const QString& key) { written << key; });
        const int requests = int(server.modelsRequests().size());
        // Made before the tap so that it sees both changes, the start of the reload and its end.
        QSignalSpy fetching(manager.get(), &ModelSelectionManager::isFetchingChanged);

        // The log lines go to standard output, so the capture starts before the tap and is read
        // only after the reload.
        testing::internal::CaptureStdout();
        model.tapRow(rowOf(model, Kind::Remote, "m-gpt-4o"));
        ASSERT_TRUE(waitFor([&] { return fetching.count() >= 2; })) << "the catalogue is reloaded";
        const std::string out = testing::internal::GetCapturedStdout();
        QObject::disconnect(connection);

        // Also in the successful pass: signing in does not complete the pick that led to it.
        EXPECT_TRUE(written.isEmpty()) << qPrintable(written.join(','));
        EXPECT_EQ(dismissed, 0);
        EXPECT_GT(int(server.modelsRequests().size()), requests);
        EXPECT_NE(out.find("[AUTH] QuickModelPickerView.loginRequired -> start signIn\n"), std::string::npos)
            << out;
        if (fails) {
            EXPECT_NE(out.find("[AUTH] QuickModelPickerView.signIn error: The sign-in was cancelled.\n"),
                std::string::npos)
                << out;
            EXPECT_NE(
                out.find("[AUTH] QuickModelPickerView.afterExchange tokenUser=<nil>\n"), std::string::npos);
            EXPECT_TRUE(manager->modelsByProvider().value("openai").first().needsSignIn);
        } else {
            // Success prints a line of its own before the one about the exchange; the error line
            // and this one exclude each other.
            EXPECT_NE(out.find("[AUTH] QuickModelPickerView.signIn returned (resume received)\n"),
                std::string::npos);
            // The address is the user's own: its length only, unless content logging is on.
            EXPECT_NE(out.find("[AUTH] QuickModelPickerView.afterExchange tokenUser=<15 chars>\n"),
                std::string::npos)
                << out;
            EXPECT_EQ(out.find("ann@example.com"), std::string::npos) << out;
            EXPECT_FALSE(manager->modelsByProvider().value("openai").first().needsSignIn);
        }
    }
    // One attempt for each pass, both with the same redirect.
    EXPECT_EQ(signInRedirects, (QStringList { "velmora://ott", "velmora://ott" }));
    // Each pass makes at least one new catalogue request, the failed one included.
    EXPECT_GE(int(server.modelsRequests().size()), requestsBefore + 2);
}

// The popover is destroyed straight after the tap, as when the user clicks away while the browser
// is open. What follows the sign-in may therefore rely on the manager, but not on the view model.
TEST_F(PickerFixture, TheSignInRunsToItsEndAfterThePickerIsGone)
{
    loadCatalogue();
    signInFails = false;
    // Outside the inner scope, because the reload it counts happens after the popover has gone.
    QSignalSpy fetching(manager.get(), &ModelSelectionManager::isFetchingChanged);
    {
        ModelPickerPopover popover(
            PickerConfig::defaultModel(), true, nullptr, manager.get(), store.get(), &scheduler);
        testing::internal::CaptureStdout();
        popover.viewModel()->tapRow(rowOf(*popover.viewModel(), Kind::Remote, "m-gpt-4o"));
    }
    ASSERT_TRUE(waitFor([&] { return fetching.count() >= 2; }));
    const std::string out = testing::internal::GetCapturedStdout();
    // The line names ModelPickerPopover where the quick form prints QuickModelPickerView, so the
    // log tells which picker was used.
    EXPECT_NE(out.find("[AUTH] ModelPickerPopover.afterExchange tokenUser=<15 chars>"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("ann@example.com"), std::string::npos) << out;
    // The flag is set although no picker is left to see it.
    EXPECT_TRUE(manager->isLoggedIn());
}

// Signing in or out elsewhere in the program reaches the catalogue through notifications, with no
// tap in the picker.
TEST_F(PickerFixture, SessionNotificationsRefreshTheCatalogueAndTheFlag)
{
    loadCatalogue();
    ModelPickerViewModel quick(ModelPickerViewModel::Form::Quick, PickerConfig::defaultModel(), manager.get(),
        store.get(), &scheduler);
    const int before = int(server.modelsRequests().size());
    // The fake account changes before the notification goes out, because the handler asks for the
    // current user when it hears it.
    signedInEmail = QStringLiteral("ann@example.com");
    foundation::NotificationCenter::defaultCenter().post(
        QString(foundation::Notifications::BetterAuthSessionChanged));
    // Waits for a new request as well as for the end of the load; the second alone would already
    // hold before the load has begun.
    ASSERT_TRUE(
        waitFor([&] { return int(server.modelsRequests().size()) > before && !manager->isFetching(); }));
    EXPECT_TRUE(manager->isLoggedIn());
    EXPECT_FALSE(manager->modelsByProvider().value("openai").first().needsSignIn);

    signedInEmail.reset();
    foundation::NotificationCenter::defaultCenter().post(
        QString(foundation::Notifications::BetterAuthSignedOut));
    // Without a user the same path turns the flag off again.
    ASSERT_TRUE(waitFor([&] { return !manager->isLoggedIn(); }));
}

// Enter and leave events of neighbouring rows can come in either order. A leave clears the hover
// only if its row is still the hovered one, so a late leave cannot wipe out the row entered before
// it.
TEST_F(PickerFixture, QuickHoverKeepsTheNextRowWhenItsEnterComesFirst)
{
    addInstances();
    loadCatalogue();
    ModelPickerViewModel model(ModelPickerViewModel::Form::Quick, PickerConfig::defaultModel(), manager.get(),
        store.get(), &scheduler);
    // Headers and instances sit between the models, so the rows of account models are gathered
    // first and then used by position.
    QList<int> remote;
    for (int i = 0; i < model.rows().size(); ++i) {
        if (model.rows()[i].kind == Kind::Remote)
            remote << i;
    }
    ASSERT_GE(remote.size(), 2);
    const QString second = model.rows()[remote[1]].item.id;
    model.hoverRow(remote[0], true);
    model.hoverRow(remote[1], true); // the next row's enter first
    model.hoverRow(remote[0], false);
    EXPECT_EQ(model.hoverItemId(), second);
    EXPECT_TRUE(model.data(model.index(remote[1]), ModelPickerViewModel::HoveredRole).toBool());
    // This leave does name the hovered row, so the hover ends.
    model.hoverRow(remote[1], false);
    EXPECT_FALSE(model.hoverItemId());
    model.hoverRow(remote[1], true);
    // Instance rows take the hover without becoming a hover item, so the earlier one is dropped
    // and not kept.
    model.hoverRow(rowOf(model, Kind::Instance, "I-A"), true);
    EXPECT_FALSE(model.hoverItemId()) << "an instance row takes the tint away";
}

// Walks the hover card through its delays on the fake clock, stopping 1 ms before each limit and
// then on it. The row's tint follows the pointer at once; only the card waits.
TEST_F(PickerFixture, PopoverCardsOpenAfter80AndCloseAfter120)
{
    loadCatalogue();
    ModelPickerViewModel model(ModelPickerViewModel::Form::Popover, PickerConfig::defaultModel(),
        manager.get(), store.get(), &scheduler);
    QList<int> remote;
    for (int i = 0; i < model.rows().size(); ++i) {
        if (model.rows()[i].kind == Kind::Remote)
            remote << i;
    }
    ASSERT_GE(remote.size(), 3);
    // Copies, so they can be compared with the shown item whatever the rows do later.
    const RemoteModelItem a = model.rows()[remote[0]].item;
    const RemoteModelItem b = model.rows()[remote[1]].item;
    const RemoteModelItem c = model.rows()[remote[2]].item;

    model.hoverRow(remote[0], true);
    EXPECT_TRUE(model.data(model.index(remote[0]), ModelPickerViewModel::HoveredRole).toBool())
        << "tint at once";
    // 79 ms is one short of the 80 ms delay: no card yet, and the next millisecond brings it.
    scheduler.advance(79ms);
    EXPECT_FALSE(model.showHoverItem());
    scheduler.advance(1ms);
    EXPECT_EQ(model.showHoverItem(), a);

    // Hand-over: leave a, enter b; a's card stays until b's has waited its 80 ms.
    model.hoverRow(remote[0], false);
    model.hoverRow(remote[1], true);
    scheduler.advance(79ms);
    // a was left 79 ms ago, which is within the 120 ms a card may outlive its row, so no gap opens
    // between the two cards.
    EXPECT_EQ(model.showHoverItem(), a);
    scheduler.advance(1ms);
    EXPECT_EQ(model.showHoverItem(), b);

    // Quick moves (under 80 ms a row) show nothing new until the pointer rests.
    for (int row : { remote[1], remote[2], remote[0] }) {
        // Each step leaves one row and enters the next: from b to c, from c to a, from a back to
        // c.
        model.hoverRow(row, false);
        const int next = row == remote[1] ? remote[2] : row == remote[2] ? remote[0] : remote[2];
        model.hoverRow(next, true);
        // 30 ms is less than the 80 ms a card needs, and each move starts the wait afresh, so b's
        // card remains throughout.
        scheduler.advance(30ms);
        EXPECT_EQ(model.showHoverItem(), b);
    }
    // c was last entered 30 ms ago, so its 80 ms run out during this step and only its card opens;
    // a, passed on the way, never gets one.
    scheduler.advance(80ms);
    EXPECT_EQ(model.showHoverItem(), c) << "the row it rests on";

    // Leaving the list: the card goes 120 ms later.
    model.hoverRow(remote[2], false);
    // Nothing was entered after this leave, so the card is closed by the 120 ms delay: still there
    // at 119, gone at 120.
    scheduler.advance(119ms);
    EXPECT_EQ(model.showHoverItem(), c);
    scheduler.advance(1ms);
    EXPECT_FALSE(model.showHoverItem());

    // Escape closes only its own card.
    model.hoverRow(remote[0], true);
    scheduler.advance(80ms);
    // b is not the card on screen, so a late dismissal of it must leave a's card alone.
    model.cardDismissed(b);
    EXPECT_EQ(model.showHoverItem(), a);
    model.cardDismissed(a);
    EXPECT_FALSE(model.showHoverItem());

    model.hoverRow(remote[1], true);
    // The picker goes away with a card still waiting to open.
    model.disappear();
    // Runs all that is left on the scheduler; a wait that had not been cancelled would show its
    // card now.
    scheduler.runUntilIdle();
    EXPECT_FALSE(model.showHoverItem());
    EXPECT_FALSE(model.hoverCandidate());
}

// A pick made in the floating panel asks the panels to close, since the panel has no popover
// around it to dismiss. With hover detail off, the form used in an ordinary popover, no such
// request is made.
TEST_F(PickerFixture, PopoverPickInThePanelAsksThePanelsToClose)
{
    loadCatalogue();
    manager->setIsLoggedIn(true);
    for (const bool showHoverDetail : { true, false }) {
        ModelPickerViewModel model(ModelPickerViewModel::Form::Popover, PickerConfig::defaultModel(),
            manager.get(), store.get(), &scheduler);
        model.setShowHoverDetail(showHoverDetail);
        QSignalSpy close(&model, &ModelPickerViewModel::closePanelsRequested);
        model.tapRow(rowOf(model, Kind::Remote, "m-gpt-4o"));
        // Read without waiting: the request is sent while the tap is handled.
        EXPECT_EQ(close.count(), showHoverDetail ? 1 : 0);
    }
}

// Counts the requests to hide the detail panel for both settings of hover detail, then checks with
// the real shared bridge that such requests arrive there.
TEST_F(PickerFixture, PopoverHoversAndPicksClearTheDetailPanel)
{
    addInstances();
    loadCatalogue();
    manager->setIsLoggedIn(true);
    for (const bool showHoverDetail : { true, false }) {
        ModelPickerViewModel model(ModelPickerViewModel::Form::Popover, PickerConfig::defaultModel(),
            manager.get(), store.get(), &scheduler);
        model.setShowHoverDetail(showHoverDetail);
        // Made anew for each setting, so the counts below start at zero in both passes.
        QSignalSpy hideDetail(&model, &ModelPickerViewModel::detailPanelHideRequested);
        const int instance = rowOf(model, Kind::Instance, "I-A");
        const int remote = rowOf(model, Kind::Remote, "m-gpt-4o");
        model.hoverRow(instance, true);
        EXPECT_EQ(hideDetail.count(), 1) << "entering a custom model's row, either way";
        model.hoverRow(instance, false);
        model.hoverRow(remote, true);
        // Uses the model's own constants, so this test holds if the delays change;
        // PopoverCardsOpenAfter80AndCloseAfter120 pins their values.
        scheduler.advance(ModelPickerViewModel::kCardShowDelay);
        ASSERT_TRUE(model.showHoverItem());
        EXPECT_EQ(hideDetail.count(), 1);
        model.hoverRow(remote, false);
        scheduler.advance(ModelPickerViewModel::kCardHideDelay);
        EXPECT_FALSE(model.showHoverItem());
        // With hover detail the count goes 1 on entering the instance, still 1 while the card
        // opens, 2 when it closes. Without it, the closing card adds nothing.
        EXPECT_EQ(hideDetail.count(), showHoverDetail ? 2 : 1) << "a card that closes in the floating panel";
    }

    // Each of the picker's triggers reaches the shared holder.
    ModelDetailPanelBridge& detail = ModelDetailPanelBridge::shared();
    // A whole popover and not just a view model, because the way from the model's signals to the
    // shared bridge is what is tested now.
    ModelPickerPopover popover(
        PickerConfig::defaultModel(), true, nullptr, manager.get(), store.get(), &scheduler);
    ModelPickerViewModel& model = *popover.viewModel();
    // Each trigger on its own has to drop what the bridge has scheduled. The tap counts as a pick
    // because the manager was logged in above; signed out it would start a sign-in instead.
    const std::pair<const char*, std::function<void()>> triggers[] = {
        { "entering a custom model's row",
            [&] { model.hoverRow(rowOf(model, Kind::Instance, "I-B"), true); } },
        { "a pick in the floating panel", [&] { model.tapRow(rowOf(model, Kind::Remote, "m-gpt-4o")); } },
        { "the floating panel hiding", [] { ModelPickerPanelBridge::shared().hide(); } },
    };
    for (const auto& [name, trigger] : triggers) {
        bool ran = false;
        // An hour ahead, so the work cannot run or end by itself during the test: if it is gone,
        // the trigger removed it.
        detail.schedule(std::chrono::hours(1), [&ran] { ran = true; });
        ASSERT_TRUE(detail.hasScheduledWork());
        trigger();
        EXPECT_FALSE(detail.hasScheduledWork()) << name;
        EXPECT_FALSE(ran) << name;
    }
}

// Checks what hide gives up and what it keeps. Scheduled work, visibility, parent window and
// current item go; the panel and its content stay for the next detail.
TEST(ModelDetailPanelBridgeTest, HideDropsTheWorkHidesAndDetachesThePanel)
{
    ModelDetailPanelBridge& bridge = ModelDetailPanelBridge::shared();
    bridge.hide(); // nothing held: harmless
    EXPECT_FALSE(bridge.hasScheduledWork());

    QWidget window;
    window.resize(240, 120);
    window.show();
    auto* panel = new ModelTooltipPanel(&window);
    // A tool window that takes no focus and is shown without being activated: together these keep
    // the keyboard with the window it belongs to.
    EXPECT_EQ(panel->windowType(), Qt::Tool);
    EXPECT_TRUE(panel->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_TRUE(panel->testAttribute(Qt::WA_ShowWithoutActivating));
    bridge.setPanel(panel);
    auto* host = new QLabel(QStringLiteral("detail"));
    bridge.setHost(host);
    EXPECT_EQ(panel->contentWidget(), host);
    bridge.setCurrentItemId(QStringLiteral("m-gpt-4o"));
    bool ran = false;
    // Due at the next turn of the event loop. No loop runs before hide is called, so the work is
    // surely still pending then.
    bridge.schedule(std::chrono::milliseconds(0), [&ran] { ran = true; });
    // A guarded pointer turns null when the timer is deleted. The check below polls for that, as
    // the deletion may wait for the event loop.
    const QPointer<QTimer> work = bridge.scheduledWork();
    panel->show();

    bridge.hide();
    EXPECT_FALSE(bridge.hasScheduledWork());
    EXPECT_TRUE(QTest::qWaitFor([&] { return work.isNull(); })) << "the pending work is gone";
    EXPECT_FALSE(ran);
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(panel->parentWidget(), nullptr) << "detached from its window";
    // Taking a widget from its parent resets its window flags in Qt, so they must be set again on
    // detaching; a panel without them could take the focus when next shown.
    EXPECT_EQ(panel->windowType(), Qt::Tool);
    EXPECT_TRUE(panel->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_EQ(bridge.currentItemId(), std::nullopt);
    EXPECT_EQ(bridge.panel(), panel) << "kept for the next detail";
    EXPECT_EQ(bridge.host(), host);
    bridge.hide(); // twice: harmless

    // Work left alone runs once; scheduling again replaces what waits.
    int first = 0;
    int second = 0;
    // Both are scheduled before the event loop runs, so the second replaces the first while it is
    // still waiting.
    bridge.schedule(std::chrono::milliseconds(0), [&first] { ++first; });
    bridge.schedule(std::chrono::milliseconds(0), [&second] { ++second; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return second == 1; }));
    EXPECT_FALSE(bridge.hasScheduledWork());
    // second has run by now, and a first that had survived would have been due no later.
    EXPECT_EQ(first, 0);

    // The bridge outlives this test and its window, so it is left holding neither widget.
    bridge.setPanel(nullptr);
    bridge.setHost(nullptr);
}

// Puts the quick picker and a detail card on the screen and checks size, drawing, keyboard steps,
// accessible text and score bars.
TEST_F(PickerFixture, WidgetsDrawTheListAndTheCard)
{
    addInstances();
    loadCatalogue();
    QuickModelPickerView quick(
        PickerConfig::defaultModel(), {}, nullptr, manager.get(), store.get(), &scheduler);
    quick.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&quick));
    // As high as its rows (and its 8 px padding), not the 600 px it may grow to: the popover that
    // holds it takes that size.
    int rows = 0;
    for (int row = 0; row < quick.viewModel()->rowCount(); ++row)
        rows += quick.listView()->sizeHintForRow(row);
    // 16 is the 8 px padding counted above and below the rows.
    EXPECT_EQ(quick.sizeHint(), QSize(QuickModelPickerView::kSize.width(), rows + 16));
    // The hint is only advice until someone applies it; the scroll bar check below needs the list
    // at that very height.
    quick.resize(quick.sizeHint());
    QApplication::processEvents();
    const QImage image = quick.grab().toImage();
    // The "customize" header reads as text: its darkest pixel is well darker than the ground.
    const QRect header = quick.listView()->visualRect(quick.viewModel()->index(0));
    // visualRect is in viewport coordinates, so the grab is made from the viewport; from the whole
    // view it could be shifted by a frame.
    const QImage headerImage = quick.listView()->viewport()->grab(header).toImage();
    // Starts at white, the top of the 0 to 255 grey scale, and falls to the darkest pixel. Text
    // that is meant to be read has to get below 150.
    int darkest = 255;
    for (int y = 0; y < headerImage.height(); ++y)
        for (int x = 0; x < headerImage.width(); ++x)
            darkest = std::min(darkest, qGray(headerImage.pixel(x, y)));
    EXPECT_LT(darkest, 150) << "the header is drawn faint";
    EXPECT_LT(rows + 16, QuickModelPickerView::kSize.height());
    // A range of zero means there is nothing to scroll to.
    EXPECT_EQ(quick.listView()->verticalScrollBar()->maximum(), 0) << "every row in sight";
    if (const QByteArray dir = qgetenv("VELMORA_SCREENSHOTS"); !dir.isEmpty())
        image.save(QString::fromLocal8Bit(dir) + "/quick-picker.png");

    // Keyboard: the cursor starts on the first choosable row and steps over headers; Return picks.
    auto current = [&quick] {
        return quick.listView()->currentIndex().data(ModelPickerViewModel::ItemIdRole).toString();
    };
    quick.listView()->setFocus();
    // One step down and one back up ends on the first choosable row, I-A, and shows as well that
    // going up works.
    QTest::keyClick(quick.listView(), Qt::Key_Down);
    QTest::keyClick(quick.listView(), Qt::Key_Up);
    EXPECT_EQ(current(), "I-A");
    QTest::keyClick(quick.listView(), Qt::Key_Down);
    EXPECT_EQ(current(), "I-B");
    QTest::keyClick(quick.listView(), Qt::Key_Down);
    EXPECT_EQ(current(), "m-gpt-4o") << "the header between is skipped";
    QTest::keyClick(quick.listView(), Qt::Key_Up);
    EXPECT_EQ(current(), "I-B") << "and skipped going up";
    QTest::keyClick(quick.listView(), Qt::Key_Return);
    // The quick form writes its pick after the key event, so the setting is waited for.
    ASSERT_TRUE(waitFor([] { return storage::Defaults::selectedProviderInstanceId().get() == "I-B"; }));

    // The list view reports its rows with their accessible texts (name and badge).
    const QModelIndex gpt = quick.viewModel()->index(rowOf(*quick.viewModel(), Kind::Remote, "m-gpt-4o"));
    // The manager is not logged in here, so the sign-in badge follows the name after the comma.
    EXPECT_TRUE(gpt.data(Qt::AccessibleTextRole).toString().startsWith("GPT-4o, "));

    // A copy with scores put in by hand, so the card's bars do not depend on the sample catalogue.
    RemoteModelItem item = manager->modelsByProvider().value("openai").first();
    item.scoreSpeed = 3;
    item.scoreIntelligence = 7;
    item.supportsImage = true;
    ModelDetailCard card(item);
    card.adjustSize();
    card.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&card));
    const QImage cardImage = card.grab().toImage();
    EXPECT_EQ(card.width(), ModelDetailCard::kWidth);
    if (const QByteArray dir = qgetenv("VELMORA_SCREENSHOTS"); !dir.isEmpty())
        cardImage.save(QString::fromLocal8Bit(dir) + "/detail-card.png");
    const auto bars = card.findChildren<ScoreBars*>();
    ASSERT_EQ(bars.size(), 2);
    EXPECT_EQ(bars[0]->filled(), 3);
    // The score was 7, but a row of bars ends at 5, so it is capped and not drawn past the end;
    // the 3 above is within range and shown as it is.
    EXPECT_EQ(bars[1]->filled(), 5);
}

// Prewarming only gets the icon cache ready and loads no image. It is set off by showing a widget,
// not by making one.
TEST_F(PickerFixture, ShowingAProviderIconOrAPickerPrewarmsTheIconCacheAndLoadsNothing)
{
    loadCatalogue();
    // A cache of the test's own, whose state is known. It lives on the stack, so the shared
    // pointer must be moved off it before the test returns.
    SVGIconCache cache;
    SVGIconCache::setSharedForTesting(&cache);
    EXPECT_FALSE(cache.prewarmed());
    cache.prewarm();
    // Called twice: a second prewarm changes nothing.
    cache.prewarm();
    EXPECT_TRUE(cache.prewarmed());
    EXPECT_EQ(cache.cachedCount(), 0) << "icons load on their first request";

    // Each part gets a new cache, since one that has been prewarmed could not tell whether the
    // next widget did it.
    SVGIconCache fresh;
    SVGIconCache::setSharedForTesting(&fresh);
    {
        ProviderIconView hidden(QStringLiteral("openai"), 18);
        EXPECT_FALSE(fresh.prewarmed()) << "made, not shown";
        hidden.show();
        EXPECT_TRUE(fresh.prewarmed());
    }
    // The former view has ended with its block, so nothing uses the earlier cache when this one
    // takes its place.
    SVGIconCache forPicker;
    SVGIconCache::setSharedForTesting(&forPicker);
    {
        ModelPickerPopover popover(
            PickerConfig::defaultModel(), false, nullptr, manager.get(), store.get(), &scheduler);
        popover.show();
        EXPECT_TRUE(forPicker.prewarmed()) << "its rows draw provider icons";
    }
    // Gives the shared cache back before the three local ones are destroyed.
    SVGIconCache::setSharedForTesting(nullptr);
}

// A catalogue that cannot be loaded leaves no blank panel: the list says why, in a panel whose edge
// shows against the window behind it, and its "Try Again" (the pointer's or the keyboard's) loads
// the catalogue once the server answers again.
TEST_F(PickerFixture, AFailedCatalogueSaysWhyAndTryAgainLoadsIt)
{
    // Remembered so that the second case can bring the server back to the address the settings
    // already hold.
    const quint16 port = server.http().port();
    // A way to break the server, the way to repair it, and the form and input used for the retry.
    struct Case {
        const char* name;
        std::function<void()> fail;
        std::function<void()> mend;
        ModelPickerViewModel::Form form;
        bool keyboard;
    };
    // The two failures differ in kind: the first server answers with an error status, the second
    // cannot be reached. For the latter the server moves to a port the system chooses, leaving the
    // old one unanswered.
    const Case cases[] = {
        { "the server answers 503; the quick picker retried by a click",
            [this] { server.setModelsStatus(503); }, [this] { server.setModelsStatus(std::nullopt); },
            ModelPickerViewModel::Form::Quick, false },
        { "the server is down; the popover retried from the keyboard",
            [this] { ASSERT_TRUE(server.http().listenOnPort(0)); },
            [this, port] { ASSERT_TRUE(server.http().listenOnPort(port)); },
            ModelPickerViewModel::Form::Popover, true },
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Nothing kept from an earlier load (neither the catalogue's file nor the models client's
        // copy of the answer, once it is saved and no longer kept in memory): the failure leaves the
        // catalogue empty.
        foundation::waitForWorkersForTesting();
        // Workers hand their results to this thread as posted events, which are delivered now so
        // that none arrives after the cache has been cleared.
        QCoreApplication::sendPostedEvents();
        QDir(servicekit::ServiceConfig::defaultCacheDirectory()).removeRecursively();
        // A new file name for each run, so no catalogue from an earlier one is read at the start.
        manager = std::make_unique<ModelSelectionManager>(
            home.cacheHome() + QStringLiteral("/failed-%1.json").arg(++run));
        // The server is broken before the picker appears, since showing it is what leads to the
        // load that must fail.
        c.fail();
        std::unique_ptr<PickerFrame> picker;
        if (c.form == ModelPickerViewModel::Form::Quick)
            picker = std::make_unique<QuickModelPickerView>(
                PickerConfig::defaultModel(), [] {}, nullptr, manager.get(), store.get(), &scheduler);
        else
            picker = std::make_unique<ModelPickerPopover>(
                PickerConfig::defaultModel(), false, nullptr, manager.get(), store.get(), &scheduler);
        picker->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(picker.get()));
        auto* list = picker->findChild<PickerListView*>();
        ASSERT_TRUE(list);
        ModelPickerViewModel* model = list->pickerModel();
        // Searches anew on each call, because a reload rebuilds the rows; -1 means that no error
        // row is there.
        const auto errorRow = [model] {
            for (int i = 0; i < model->rows().size(); ++i) {
                if (model->rows()[i].kind == Kind::Error)
                    return i;
            }
            return -1;
        };
        // The error row alone is not enough: the load must also have ended, or the retry below
        // could fall into it.
        ASSERT_TRUE(waitFor([&] { return !manager->isFetching() && errorRow() >= 0; }));
        const QModelIndex error = model->index(errorRow());
        ASSERT_TRUE(manager->errorMessage());
        EXPECT_EQ(error.data().toString(), *manager->errorMessage())
            << "the reason, as the catalogue gives it";
        EXPECT_FALSE(error.data().toString().isEmpty());
        // A screen reader hears the reason and the action in one text, as the button is painted
        // inside the row and is no widget of its own.
        EXPECT_EQ(error.data(Qt::AccessibleTextRole).toString(), *manager->errorMessage() + ", Try Again");
        // A row that is not enabled could not be reached from the keyboard.
        EXPECT_TRUE(error.flags() & Qt::ItemIsEnabled);
        const QRect rowRect = list->visualRect(error);
        EXPECT_GT(rowRect.height(), 2 * list->fontMetrics().height()) << "the reason and the button";

        // The panel's edge is drawn darker than its ground.
        const QImage image = picker->grab().toImage();
        // Half-way down, clear of the corners, which may be rounded.
        const int middle = image.height() / 2;
        // Compares the outermost pixel with one 4 px further in. The edge has to be darker by more
        // than 40 of 255 steps of lightness; the right side is checked in the same way.
        EXPECT_LT(image.pixelColor(0, middle).lightness() + 40, image.pixelColor(4, middle).lightness());
        EXPECT_LT(image.pixelColor(image.width() - 1, middle).lightness() + 40,
            image.pixelColor(image.width() - 5, middle).lightness());
        if (const QByteArray dir = qgetenv("VELMORA_SCREENSHOTS"); !dir.isEmpty())
            image.save(QString::fromLocal8Bit(dir) + QStringLiteral("/picker-failed-%1.png").arg(run));

        c.mend();
        // Counted after the repair, so a rise can come only from the retry.
        const int requests = int(server.modelsRequests().size());
        if (c.keyboard) {
            list->setFocus();
            QTest::keyClick(list, Qt::Key_Down);
            // The error row is the only one to choose here, so a single Down lands on it.
            EXPECT_EQ(list->currentIndex().row(), error.row()) << "the keyboard reaches the retry";
            QTest::keyClick(list, Qt::Key_Return);
        } else {
            // The rectangle was taken while the error row was up, and the list has not changed
            // since.
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rowRect.center());
        }
        ASSERT_TRUE(waitFor([&] { return rowOf(*model, Kind::Remote, "m-gpt-4o") >= 0; }));
        EXPECT_GT(int(server.modelsRequests().size()), requests);
        // The error must go when the models come; both at once would offer a retry that is no
        // longer needed.
        EXPECT_EQ(errorRow(), -1);
        // The picker points to the manager, so it is destroyed before the next pass replaces the
        // manager.
        picker.reset();
    }
}

// A screen reader says what the list holds, in the user's language, not the class behind it.
TEST_F(PickerFixture, ScreenReadersHearThePickerListAsModels)
{
    addInstances();
    loadCatalogue();
    QuickModelPickerView quick(
        PickerConfig::defaultModel(), {}, nullptr, manager.get(), store.get(), &scheduler);
    ModelPickerPopover popover(
        PickerConfig::defaultModel(), false, nullptr, manager.get(), store.get(), &scheduler);
    // Both forms through their common base, so each has to give its list the same accessible name.
    for (PickerFrame* picker : std::initializer_list<PickerFrame*> { &quick, &popover }) {
        auto* list = picker->findChild<PickerListView*>();
        ASSERT_TRUE(list);
        // Asks Qt for the object that assistive programs would get. Qt keeps ownership of it, so
        // it is not deleted here.
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(list);
        ASSERT_TRUE(accessible);
        EXPECT_EQ(accessible->text(QAccessible::Name), foundation::L(QStringLiteral("picker_models")))
            << list->pickerModel()->viewName().toStdString();
    }
}

// Checks the three ways to an icon by looking at the pixels drawn, since the view does not say
// which one it took.
TEST(ProviderIconViewTest, OwnIconVendorIconAndLetterAvatar)
{
    // A widget can be grabbed without being shown. The fixed format makes alpha and colour
    // readable in the same way for each icon and lets images be compared.
    auto render = [](const QString& provider) {
        ProviderIconView view(provider, 18);
        return view.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    };
    // Counts pixels that are not fully transparent and darker than 100 on the grey scale; an empty
    // or merely pale drawing gives close to none.
    auto painted = [](const QImage& image) {
        int count = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x)
                count += qAlpha(image.pixel(x, y)) > 0 && qGray(image.pixel(x, y)) < 100;
        }
        return count;
    };
    // The vendor's mark is drawn dark; the own id with no window icon falls back to the bundled
    // symbol; an unknown vendor gets the pale circle with a letter.
    EXPECT_GT(painted(render(QStringLiteral("openai"))), 20);
    // The id is given with a capital and surrounding spaces and still has to lead to a drawn icon.
    EXPECT_GT(painted(render(QStringLiteral(" Velmora "))), 10);
    const QImage avatar = render(QStringLiteral("zeta"));
    // An unknown id must not borrow the vendor's mark.
    EXPECT_NE(avatar, render(QStringLiteral("openai")));
    EXPECT_EQ(avatar, render(QStringLiteral("zebra"))) << "same first letter, same avatar";
}
