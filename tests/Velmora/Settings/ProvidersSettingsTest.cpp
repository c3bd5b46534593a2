/*
 * Tests the providers settings page from both ends: its model's decisions about the default model,
 * and what the widgets show for them. A test usually fills the fixture's store, keychain and
 * catalogue, builds a view or model on them, acts through a button or a model call, then checks
 * the settings keys, the store and the widgets. The default model lives in the settings keys, so a
 * choice written anywhere reaches a page that is already open. Keychain work and page updates
 * finish later, so the tests poll with waitFor before they check the outcome. Widgets are mostly
 * looked up again by id after a change, since a row's buttons come and go with its state.
 */
#include "Platform/Foundation/Localizer.h"
#include "Platform/Widgets/AnchoredPopover.h"
#include "Velmora/Pickers/GateBadge.h"
#include "Velmora/Pickers/ModelPicks.h"
#include "Velmora/Pickers/QuickModelPickerView.h"
#include "Velmora/Settings/ProvidersSettingsModel.h"
#include "Velmora/Settings/ProvidersSettingsView.h"
#include "Velmora/Settings/RemoteModelTemplatePicker.h"
#include "Velmora/Settings/SettingsWindow.h"
#include "Velmora/Storage/SettingsKeys.h"
#include "tests/Velmora/Settings/SettingsFixture.h"
#include "tests/fakes/PromptingKeychain.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>

using namespace velmora;
using namespace velmora::settings;
using modelaccess::CustomModelInstance;
namespace Defaults = storage::Defaults;

namespace {

// Adds two ways to make an instance on top of the shared fixture, which supplies the store, the
// catalogue manager, the account client and the fake keychain used below.
class ProvidersSettingsTest : public test::SettingsFixture {
protected:
    // Builds an instance in memory without storing it. The provider and the context length keep
    // the struct's own initial values; tests that make such an instance the default expect the
    // provider "openai" and an untouched token limit.
    CustomModelInstance instance(const QString& id, const QString& name, const QString& modelId)
    {
        CustomModelInstance made;
        made.id = id;
        made.name = name;
        made.modelId = modelId;
        made.baseURL = QStringLiteral("http://127.0.0.1:1/v1");
        return made;
    }
    // An instance in the store with its token, as the user set it up earlier.
    CustomModelInstance configured(const QString& id, const QString& name, const QString& token)
    {
        // The lower-cased name doubles as the model id, so "Office" gets "office" and no test
        // needs to invent a third string.
        const CustomModelInstance made = instance(id, name, name.toLower());
        store->upsert(made);
        // The task yields an error on failure, so false means that the token was stored. EXPECT is
        // used because ASSERT returns without a value and cannot stand in a function that returns
        // one.
        EXPECT_FALSE(::velmora::test::awaitTask(store->storeToken(token, id)));
        return made;
    }
};

} // namespace

// One model object answers for the whole table, so the label must be worked out from the current
// settings at the time of the call and not kept from construction.
TEST_F(ProvidersSettingsTest, DefaultModelLabel)
{
    loadCatalogue();
    store->upsert(instance(QStringLiteral("I1"), QStringLiteral("Home box"), QStringLiteral("llama")));
    // With an empty name the label has to fall back to the model id, here "qwen".
    store->upsert(instance(QStringLiteral("I2"), QString(), QStringLiteral("qwen")));
    ProvidersSettingsModel model(*store, *manager, *client);

    struct Case {
        const char* what;
        const char* source;
        const char* instanceId;
        const char* provider;
        const char* modelId;
        const char* expected;
    };
    // The rows with the instance "gone" carry the main rule. The catalogue has an account model
    // "big" named "Big", and the keys of the first such row match it, yet the source says
    // "provider". The label must therefore be "No default model" and not "Big": a missing instance
    // never turns into an account model that shares its id.
    const Case cases[] = {
        { "fresh install", "account", "", "", "", "Velmora One Mini" },
        { "an instance", "provider", "I1", "openai", "llama", "Home box" },
        { "an instance with an empty name", "provider", "I2", "openai", "qwen", "qwen" },
        { "a deleted default instance is no default, not the account model of its id", "provider", "gone",
            "openai", "big", "No default model" },
        { "a deleted default instance with an unknown model", "provider", "gone", "openai", "llama",
            "No default model" },
        { "no instance named", "provider", "", "openai", "llama", "No default model" },
        { "an account model of another provider", "account", "", "deep seek", "deep", "Deep" },
    };
    for (const Case& c : cases) {
        // A row writes all four keys, including the blank ones, because settings from the row
        // before would otherwise leak into this one.
        Defaults::defaultSource().set(QString::fromUtf8(c.source));
        Defaults::selectedProviderInstanceId().set(QString::fromUtf8(c.instanceId));
        Defaults::selectedProvider().set(QString::fromUtf8(c.provider));
        Defaults::selectedModelId().set(QString::fromUtf8(c.modelId));
        EXPECT_EQ(model.defaultModelLabel(), QString::fromUtf8(c.expected)) << c.what;
    }

    // Without the catalogue the built-in model shows by its fixed name.
    modelaccess::ModelSelectionManager empty(home.cacheHome() + QStringLiteral("/none.json"));
    // This manager is built on a cache path of its own and never loads a catalogue. The catalogue
    // calls the built-in model "Velmora One Mini" while the fixed name is "Velmora 1 Mini", so the
    // spelling shows which source the label came from.
    ProvidersSettingsModel bare(*store, empty, *client);
    // The last row of the table left "deep seek" and "deep" behind; clearing them brings back the
    // state of a fresh install.
    Defaults::defaultSource().set(QStringLiteral("account"));
    Defaults::selectedProvider().set(QString());
    Defaults::selectedModelId().set(QString());
    EXPECT_EQ(bare.defaultModelLabel(), QStringLiteral("Velmora 1 Mini"));
}

// The five keys are the source, the instance id, the model id, the provider and the proxy address.
// The token limit is a sixth key that must stay as it was here.
TEST_F(ProvidersSettingsTest, MakeDefaultNeedsATokenAndWritesTheFiveKeys)
{
    const CustomModelInstance box
        = instance(QStringLiteral("I1"), QStringLiteral("Box"), QStringLiteral("llama"));
    store->upsert(box);
    ProvidersSettingsView view(*store, *manager, *client);
    QPushButton* makeDefault = view.makeDefaultButton(box.id);
    ASSERT_TRUE(makeDefault);
    // The instance is in the store but has no token yet. The button stays visible and disabled,
    // and its tooltip has to carry some explanation.
    EXPECT_FALSE(makeDefault->isEnabled());
    EXPECT_FALSE(makeDefault->toolTip().isEmpty());

    // A token saved in the editor enables it.
    view.edit(*store->providers().begin());
    ASSERT_TRUE(view.editor());
    view.editor()->show();
    typeToken(*view.editor(), QStringLiteral("sk-1"));
    view.editor()->save();
    // The button is fetched anew on each poll instead of reusing the pointer from above, because a
    // stored token changes the row and the earlier button may be gone by then.
    ASSERT_TRUE(test::SettingsFixture::waitFor(
        [&] { return view.makeDefaultButton(box.id) && view.makeDefaultButton(box.id)->isEnabled(); }));
    EXPECT_EQ(test::awaitTask(store->loadToken(box.id)).token, QStringLiteral("sk-1"));

    // An arbitrary marker value. The instance has no context length, so making it the default must
    // leave 1234 in place.
    Defaults::maxToken().set(1234);
    view.makeDefaultButton(box.id)->click();
    EXPECT_EQ(Defaults::defaultSource().get(), QStringLiteral("provider"));
    EXPECT_EQ(Defaults::selectedProviderInstanceId().get(), box.id);
    EXPECT_EQ(Defaults::selectedModelId().get(), QStringLiteral("llama"));
    EXPECT_EQ(Defaults::selectedProvider().get(), QStringLiteral("openai"));
    EXPECT_EQ(Defaults::proxyAddress().get(), box.baseURL);
    EXPECT_EQ(Defaults::maxToken().get(), 1234);
    // The keys are written during the click, so they are checked directly above; the button's text
    // follows later and has to be waited for.
    EXPECT_TRUE(waitFor([&] { return view.defaultButton()->text() == QStringLiteral("Box"); }));
}

TEST_F(ProvidersSettingsTest, AccountModelDefaultNeedsASessionAndTouchesMaxTokenOnlyWithContext)
{
    loadCatalogue();
    ProvidersSettingsModel model(*store, *manager, *client);
    // In the sample catalogue "openai" lists the built-in model at index 0 and "big" at index 1;
    // "deep seek" has the single model "deep". Of the two picked here, "big" states a context
    // length and "deep" does not.
    const auto big = manager->modelsByProvider().value(QStringLiteral("openai")).at(1);
    const auto deep = manager->modelsByProvider().value(QStringLiteral("deep seek")).at(0);
    // Both values are markers: they show later which keys an account default leaves alone.
    Defaults::maxToken().set(777);
    Defaults::proxyAddress().set(QStringLiteral("http://box/v1"));

    QSignalSpy signIn(&model, &ProvidersSettingsModel::signInFinished);
    model.selectDefaultRemote(big); // signed out: starts the sign-in, writes nothing
    EXPECT_EQ(Defaults::selectedModelId().get(), QString());
    // The sign-in attempt has to end before a session is set by hand below, or its late result
    // could land in the middle of the checks.
    ASSERT_TRUE(signIn.wait(20000));

    betterauth::Session session;
    session.user.email = QStringLiteral("ann@example.com");
    client->session().setSession(session);
    // Plants the id of an instance that was the default before. Choosing an account model must
    // clear it, or the settings would name an instance and an account model at once.
    Defaults::selectedProviderInstanceId().set(QStringLiteral("I1"));
    model.selectDefaultRemote(deep);
    EXPECT_EQ(Defaults::selectedModelId().get(), QStringLiteral("deep"));
    EXPECT_EQ(Defaults::maxToken().get(), 777) << "no context: unchanged";
    EXPECT_EQ(Defaults::selectedProviderInstanceId().get(), QString());
    EXPECT_EQ(Defaults::proxyAddress().get(), QStringLiteral("http://box/v1"));
    // The two calls show both sides of the rule: "deep" without a context length leaves 777, then
    // "big" replaces it with its own 128000.
    model.selectDefaultRemote(big);
    EXPECT_EQ(Defaults::maxToken().get(), 128000);
    EXPECT_TRUE(model.isDefaultRemote(big));
    EXPECT_EQ(Defaults::defaultSource().get(), QStringLiteral("account"));
}

// Walks through three deletions: one that the keychain refuses, the same one repeated with
// success, and one for an instance that never had a token. The token is removed before the
// instance, so a refusal leaves the pair whole instead of an orphaned token.
TEST_F(ProvidersSettingsTest, DeletingAnInstanceRemovesItsTokenOrKeepsBothWhenTheKeychainRefuses)
{
    const CustomModelInstance box
        = instance(QStringLiteral("I1"), QStringLiteral("Box"), QStringLiteral("llama"));
    const CustomModelInstance bare
        = instance(QStringLiteral("I2"), QStringLiteral("Bare"), QStringLiteral("m"));
    store->upsert(box);
    store->upsert(bare);
    ASSERT_FALSE(::velmora::test::awaitTask(store->storeToken(QStringLiteral("sk-1"), box.id)));
    ProvidersSettingsView view(*store, *manager, *client);

    // The fake keychain now answers as a locked one does when it may not prompt. The failure stays
    // in force until it is cleared below.
    keychain->setFailure(security::KeychainStatus::InteractionNotAllowed);
    view.deleteButton(box.id)->click();
    // removing() turns false when the attempt is over, whether it worked or not, so the outcome
    // has to be read from the store and the error label.
    ASSERT_TRUE(waitFor([&] { return !view.model().removing(); }));
    EXPECT_EQ(store->providers().size(), 2) << "kept, so the user can try again";
    EXPECT_TRUE(view.errorLabel()->isVisibleTo(&view));
    EXPECT_EQ(view.errorLabel()->text(), foundation::L(QStringLiteral("instance_delete_locked")));
    keychain->setFailure(std::nullopt);
    // Looks into the fake keychain directly, past the store, so a value the store remembers cannot
    // hide a token that was in fact removed.
    EXPECT_TRUE(keychain->storedValue(modelaccess::ProviderStore::tokenQuery(box.id)));

    view.deleteButton(box.id)->click();
    ASSERT_TRUE(waitFor([&] { return !view.model().removing(); }));
    EXPECT_EQ(store->providers().size(), 1);
    EXPECT_FALSE(keychain->storedValue(modelaccess::ProviderStore::tokenQuery(box.id)));
    // The message of the failed first attempt must not outlive a successful second one.
    EXPECT_FALSE(view.errorLabel()->isVisibleTo(&view));

    // Lets pending events run, so the page catches up with the first deletion before the second
    // row's button is looked up.
    QCoreApplication::processEvents();
    view.deleteButton(bare.id)->click(); // never had a token: "not found" counts as done
    ASSERT_TRUE(waitFor([&] { return !view.model().removing(); }));
    EXPECT_TRUE(store->providers().isEmpty());
}

// Deleting the instance that is the default leaves no default chosen: the page says so under the
// default model, and stays so until the user picks another default.
TEST_F(ProvidersSettingsTest, DeletingTheDefaultInstanceLeavesNoDefaultUntilOneIsPicked)
{
    loadCatalogue();
    // The model id "big" is chosen on purpose: it is also the id of an account model. After the
    // deletion the leftover keys could be mistaken for that account model, which the checks below
    // rule out.
    const CustomModelInstance box
        = instance(QStringLiteral("I1"), QStringLiteral("Box"), QStringLiteral("big"));
    const CustomModelInstance other
        = instance(QStringLiteral("I2"), QStringLiteral("Other"), QStringLiteral("llama"));
    store->upsert(box);
    store->upsert(other);
    ASSERT_FALSE(::velmora::test::awaitTask(store->storeToken(QStringLiteral("sk-1"), box.id)));
    ASSERT_FALSE(::velmora::test::awaitTask(store->storeToken(QStringLiteral("sk-2"), other.id)));
    ProvidersSettingsView view(*store, *manager, *client);
    view.model().selectDefaultInstance(box);
    ASSERT_TRUE(waitFor([&] { return view.defaultButton()->text() == QStringLiteral("Box"); }));
    EXPECT_FALSE(view.defaultMissingNote()->isVisibleTo(&view));

    view.deleteButton(box.id)->click();
    ASSERT_TRUE(waitFor([&] { return !view.model().removing(); }));
    ASSERT_EQ(store->providers().size(), 1);
    EXPECT_EQ(view.defaultButton()->text(), foundation::L(QStringLiteral("no_default_model")))
        << "not \"Big\", the account model the deleted instance's model id names";
    EXPECT_TRUE(view.defaultMissingNote()->isVisibleTo(&view));
    EXPECT_TRUE(view.model().defaultModelMissing());
    // Neither the remaining instance nor an account model may step in as the default. The loop
    // covers the "openai" models, which include the one whose id the deleted instance used.
    EXPECT_FALSE(view.model().isDefaultInstance(other.id));
    for (const auto& model : manager->modelsByProvider().value(QStringLiteral("openai")))
        EXPECT_FALSE(view.model().isDefaultRemote(model)) << model.slug.toStdString();

    view.model().selectDefaultInstance(other);
    ASSERT_TRUE(waitFor([&] { return view.defaultButton()->text() == QStringLiteral("Other"); }));
    EXPECT_FALSE(view.defaultMissingNote()->isVisibleTo(&view));
    EXPECT_FALSE(view.model().defaultModelMissing());
}

TEST_F(ProvidersSettingsTest, TemplateGroupsAndTheInstanceMadeFromOne)
{
    loadCatalogue();
    // Groups the whole catalogue, across providers: "big" is the recommended one, and the other
    // two keep the catalogue's order, the built-in model of "openai" before "deep" of "deep seek".
    const TemplateGroups groups = groupTemplates(*manager);
    ASSERT_EQ(groups.recommended.size(), 1);
    EXPECT_EQ(groups.recommended[0].slug, QStringLiteral("big"));
    ASSERT_EQ(groups.others.size(), 2);
    EXPECT_EQ(groups.others[0].slug, QStringLiteral("velmora-1-mini"));
    EXPECT_EQ(groups.others[1].slug, QStringLiteral("deep"));

    // The template supplies the name, the model id, the context length and the provider. The base
    // URL stays empty, as the address of the user's own server is not something a catalogue entry
    // can give.
    const CustomModelInstance made = ProvidersSettingsModel::instanceFromTemplate(groups.recommended[0]);
    EXPECT_EQ(made.name, QStringLiteral("Big"));
    EXPECT_EQ(made.modelId, QStringLiteral("big"));
    EXPECT_EQ(made.contextLength, 128000);
    EXPECT_TRUE(made.baseURL.isEmpty());
    EXPECT_EQ(made.provider, QStringLiteral("openai"));
    // The context length is optional: "deep" has none in the catalogue, and the instance must
    // carry that absence over instead of a made-up number.
    EXPECT_FALSE(ProvidersSettingsModel::instanceFromTemplate(groups.others[1]).contextLength);
    // Ids have to differ between calls because the store, the keychain entry and the row's buttons
    // are all looked up by them.
    EXPECT_NE(ProvidersSettingsModel::newInstance().id, ProvidersSettingsModel::newInstance().id);
}

// The template picker over a catalogue that cannot be loaded says why instead of staying blank,
// tries again on request, and can be left by its close button.
TEST_F(ProvidersSettingsTest, TheTemplatePickerSaysWhyItIsEmptyAndTriesAgain)
{
    // The server must be set to fail before the picker exists, because the picker starts loading
    // by itself when it opens.
    catalogue.setModelsStatus(503);
    int picks = 0;
    RemoteModelTemplatePicker picker(*manager, 1, [&picks](const modelaccess::RemoteModelItem&) { ++picks; });
    picker.resize(460, 560);
    picker.show();
    // Checked before the event loop runs again, so the request cannot have been answered yet and
    // the picker must still show its loading text, without offering a retry.
    EXPECT_EQ(picker.statusLine()->text(), foundation::L(QStringLiteral("picker_loading")));
    EXPECT_FALSE(picker.retryButton()->isVisibleTo(&picker));
    ASSERT_TRUE(waitFor([&] { return !manager->isFetching(); }));
    ASSERT_TRUE(manager->errorMessage());
    EXPECT_TRUE(picker.statusLine()->isVisible());
    // The line shows the manager's own message word for word, so the picker needs no table of
    // errors of its own.
    EXPECT_EQ(picker.statusLine()->text(), *manager->errorMessage());
    EXPECT_FALSE(picker.statusLine()->text().isEmpty());
    ASSERT_TRUE(picker.retryButton()->isVisible());
    EXPECT_EQ(picker.retryButton()->text(), foundation::L(QStringLiteral("picker_try_again")));
    if (const QString dir = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR"); !dir.isEmpty())
        picker.grab().save(dir + QStringLiteral("/templates-failed.png"));

    // From here on the server answers normally. The picker does not notice this by itself; the
    // click on the retry button is what asks again.
    catalogue.setModelsStatus(std::nullopt);
    catalogue.setCatalogue(test::FakeServiceServer::sampleCatalogue(), std::nullopt);
    picker.retryButton()->click();
    ASSERT_TRUE(waitFor([&] { return !manager->providers().isEmpty() && !manager->isFetching(); }));
    EXPECT_FALSE(picker.statusLine()->isVisible());
    EXPECT_GT(picker.findChildren<QPushButton*>().size(), 1) << "the models are listed beside the retry";

    ASSERT_TRUE(picker.closeButton()->isVisible());
    EXPECT_FALSE(picker.closeButton()->accessibleName().isEmpty());
    picker.closeButton()->click();
    EXPECT_FALSE(picker.isVisible());
    // Closing counts as rejecting the dialog, and the pick callback must not have run at any
    // point, the failed load and the retry included.
    EXPECT_EQ(picker.result(), QDialog::Rejected);
    EXPECT_EQ(picks, 0);
}

// Builds each screen with data in it; with VELMORA_SCREENSHOT_DIR set, saves what it draws.
TEST_F(ProvidersSettingsTest, ScreensDrawWithTheirContent)
{
    loadCatalogue();
    CustomModelInstance box
        = instance(QStringLiteral("I1"), QStringLiteral("Home box"), QStringLiteral("llama"));
    store->upsert(box);
    store->upsert(instance(QStringLiteral("I2"), QStringLiteral("Office"), QStringLiteral("qwen")));
    ASSERT_FALSE(::velmora::test::awaitTask(store->storeToken(QStringLiteral("sk-1"), box.id)));
    // A temporary model is enough: the choice goes into the settings, where the views built below
    // find it.
    ProvidersSettingsModel(*store, *manager, *client).selectDefaultInstance(box);

    const QString dir = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR");
    // Shows a widget, lets it lay itself out and grabs it. The width check catches a screen that
    // collapses, and it runs even when no picture is saved.
    auto shoot = [&](QWidget& widget, const char* name) {
        widget.show();
        QCoreApplication::processEvents();
        const QPixmap picture = widget.grab();
        EXPECT_GT(picture.width(), 100) << name;
        if (!dir.isEmpty())
            picture.save(dir + QLatin1Char('/') + QString::fromLatin1(name) + QStringLiteral(".png"));
    };
    QWidget window;
    window.resize(920, 700);
    auto* layout = new QVBoxLayout(&window);
    // The layout hands the view to the window, which deletes it; the other screens here live on
    // the stack instead.
    auto* view = new ProvidersSettingsView(*store, *manager, *client);
    layout->addWidget(view);
    shoot(window, "providers");

    ProviderEditorView editor(box, {}, nullptr, store.get());
    editor.baseURLField()->setText(QStringLiteral("http://192.168.1.5:8000/v1"));
    // QLineEdit emits textEdited only for input by the user, not for setText, so the signal is
    // sent by hand to make the editor react as if the address had been typed.
    Q_EMIT editor.baseURLField()->textEdited(editor.baseURLField()->text());
    shoot(editor, "editor");

    RemoteModelTemplatePicker picker(*manager, 1, {});
    shoot(picker, "templates");

    // The window asks this callback for the page of a tab. The providers tab gets the real view,
    // while the other tabs make do with a plain label.
    SettingsWindow settings([&](SettingsTab tab) -> QWidget* {
        if (tab == SettingsTab::providers)
            return new ProvidersSettingsView(*store, *manager, *client);
        return new QLabel(QStringLiteral("account"));
    });
    settings.sidebar()->setCurrentRow(1);
    shoot(settings, "settings-window");
}

// The reset key counts openings: 1 after the first, unchanged by closing, 2 after the second. A
// new value tells one opening of the picker from the next.
TEST_F(ProvidersSettingsTest, TheDefaultButtonTogglesTheQuickPickerWithANewResetKey)
{
    ProvidersSettingsView view(*store, *manager, *client);
    view.show();
    view.defaultButton()->click();
    ASSERT_TRUE(view.defaultPopover()->isPresented());
    EXPECT_TRUE(qobject_cast<pickers::QuickModelPickerView*>(view.defaultPopover()->contentWidget()));
    EXPECT_EQ(view.defaultPickerResetKey(), 1);
    view.defaultButton()->click();
    EXPECT_FALSE(view.defaultPopover()->isPresented());
    view.defaultButton()->click();
    EXPECT_EQ(view.defaultPickerResetKey(), 2);
    view.defaultPopover()->setPresented(false);
}

// The page's words agree with one another in both languages: the note says where the instances are
// chosen, naming the model picker's section of them as the picker heads it (not this page's own
// heading, where nothing is chosen), and the editor is titled for what it does (adding or editing).
TEST_F(ProvidersSettingsTest, TheNoteNamesWhereInstancesAreChosenAndTheEditorSaysWhetherItAdds)
{
    configured(QStringLiteral("I1"), QStringLiteral("Home box"), QStringLiteral("sk-1"));
    // A failed ASSERT leaves the test at once, so the language is put back by a scope guard;
    // otherwise the tests that follow would run in the language of the failed round.
    const auto restore
        = qScopeGuard([] { foundation::Localizer::shared().setPreferredLanguagesForTesting({}); });
    for (const char* language : { "en", "zh-Hans" }) {
        SCOPED_TRACE(language);
        // The language has to be set before the view is built, so that the page makes its texts in
        // it.
        foundation::Localizer::shared().setPreferredLanguagesForTesting({ QString::fromLatin1(language) });
        ProvidersSettingsView view(*store, *manager, *client);
        view.show();
        const QString section = foundation::L(QStringLiteral("我的模型实例"));
        const QList<QGroupBox*> boxes = view.findChildren<QGroupBox*>();
        ASSERT_TRUE(
            std::any_of(boxes.begin(), boxes.end(), [&](QGroupBox* box) { return box->title() == section; }))
            << "no section headed " << section.toStdString();
        QString note;
        // The note has no accessor, so it is found by the word "Token", which its text contains in
        // both languages.
        for (const QLabel* label : view.findChildren<QLabel*>())
            if (label->text().contains(QStringLiteral("Token")))
                note = label->text();
        ASSERT_FALSE(note.isEmpty());
        // The picker this page opens lists the instance under its first heading.
        view.defaultButton()->click();
        auto* picker = qobject_cast<pickers::QuickModelPickerView*>(view.defaultPopover()->contentWidget());
        ASSERT_TRUE(picker);
        const QAbstractItemModel* rows = picker->viewModel();
        // Row 0 is the section heading and row 1 the first entry under it, so at least two rows
        // are needed before either is read. Finding "Home box" in row 1 proves that row 0 heads
        // the instances.
        ASSERT_GE(rows->rowCount(), 2);
        ASSERT_EQ(rows->index(1, 0).data().toString(), QStringLiteral("Home box"));
        const QString pickerSection = rows->index(0, 0).data().toString();
        view.defaultPopover()->setPresented(false);
        // The heading must stand in curly quotes, so a passing mention of the same words does not
        // count as naming the section.
        EXPECT_TRUE(note.contains(QStringLiteral("“%1”").arg(pickerSection)))
            << note.toStdString() << " does not name " << pickerSection.toStdString();
        EXPECT_FALSE(note.contains(section)) << note.toStdString();

        QPushButton* add = nullptr;
        for (QPushButton* button : view.findChildren<QPushButton*>())
            if (button->text() == foundation::L(QStringLiteral("添加自定义模型")))
                add = button;
        ASSERT_TRUE(add);
        add->click();
        ASSERT_TRUE(view.editor());
        EXPECT_EQ(view.editor()->windowTitle(), foundation::L(QStringLiteral("添加自定义模型")));
        // With VELMORA_SCREENSHOT_DIR set, the screen with the sheet is saved there for a look by hand.
        if (const QString dir = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR"); !dir.isEmpty()) {
            QTest::qWaitForWindowExposed(view.editor());
            // Window id 0 grabs the whole screen, which puts the sheet and the page behind it into
            // one picture.
            view.editor()->screen()->grabWindow(0).save(
                dir + QStringLiteral("/add-instance-%1.png").arg(QString::fromLatin1(language)));
        }
        view.editor()->reject();
        // The sheet may be hidden or already deleted after reject(), and either counts as closed.
        // The next editor is opened only after that.
        QTRY_VERIFY(!view.editor() || !view.editor()->isVisible());

        QTRY_VERIFY(view.editButton(QStringLiteral("I1")));
        view.editButton(QStringLiteral("I1"))->click();
        ASSERT_TRUE(view.editor());
        EXPECT_EQ(view.editor()->windowTitle(), foundation::L(QStringLiteral("编辑模型实例")));
        view.editor()->reject();
    }
}

// The account's models come grouped by provider, in the catalogue's order: each provider's name
// capitalised word by word, then that provider's models, so models of two providers never run
// together under one heading. The names are the catalogue's own, the same in every language.
TEST_F(ProvidersSettingsTest, TheAccountModelsAreGroupedUnderTheirProvidersNames)
{
    loadCatalogue();
    // The order is the catalogue's and not the alphabet's: "deep seek" would come first if
    // anything along the way sorted the names.
    ASSERT_EQ(manager->providers(), (QStringList { QStringLiteral("openai"), QStringLiteral("deep seek") }));
    const auto restore
        = qScopeGuard([] { foundation::Localizer::shared().setPreferredLanguagesForTesting({}); });
    for (const char* language : { "en", "zh-Hans" }) {
        SCOPED_TRACE(language);
        foundation::Localizer::shared().setPreferredLanguagesForTesting({ QString::fromLatin1(language) });
        ProvidersSettingsView view(*store, *manager, *client);
        view.show();
        QGroupBox* account = nullptr;
        for (QGroupBox* box : view.findChildren<QGroupBox*>())
            if (box->title() == foundation::L(QStringLiteral("账户模型")))
                account = box;
        ASSERT_TRUE(account);
        // The page's labels top to bottom; a model's row holds its name first.
        QList<const QLabel*> labels;
        // isVisibleTo asks about visibility relative to the group box, so labels hidden within it
        // are dropped, while labels that merely lie outside the window's visible part stay in.
        for (const QLabel* label : account->findChildren<QLabel*>())
            if (label->isVisibleTo(account) && !label->text().isEmpty())
                labels << label;
        // findChildren follows the object tree, not the screen. Mapping each label to the group
        // box puts labels from different rows on one scale, so their heights can be compared.
        std::sort(labels.begin(), labels.end(), [account](const QLabel* a, const QLabel* b) {
            return a->mapTo(account, QPoint()).y() < b->mapTo(account, QPoint()).y();
        });
        QStringList texts;
        for (const QLabel* label : labels)
            texts << label->text();
        const QStringList expected { QStringLiteral("Openai"), QStringLiteral("Velmora One Mini"),
            QStringLiteral("Big"), QStringLiteral("Deep Seek"), QStringLiteral("Deep") };
        // Keeps the names under test and drops badges and other texts. The single heading "全部模型"
        // is let through although it is not expected, so a page that puts all models under one
        // heading fails the comparison.
        QStringList shown;
        for (const QString& text : texts)
            if (expected.contains(text) || text == foundation::L(QStringLiteral("全部模型")))
                shown << text;
        EXPECT_EQ(shown, expected) << texts.join(QStringLiteral(" | ")).toStdString();
    }
}

TEST_F(ProvidersSettingsTest, SignedOutAccountModelsCarryTheGreySignInBadge)
{
    loadCatalogue();
    ProvidersSettingsView view(*store, *manager, *client);
    view.resize(600, 500);
    view.show();
    // Searches again on each call, because badges appear and vanish with the session and a kept
    // list could hold deleted ones.
    auto badges = [&view] { return view.findChildren<pickers::GateBadge*>(); };

    ASSERT_EQ(badges().size(), 3) << "one per account model while nobody is signed in";
    for (pickers::GateBadge* badge : badges()) {
        EXPECT_EQ(badge->text(), foundation::L(QStringLiteral("登录")));
        EXPECT_EQ(badge->tint(), QColor(Qt::gray));
        EXPECT_TRUE(badge->isVisible());
        // Drawn as the pickers draw it: a grey capsule whose rounded ends leave the corners to the page.
        const QImage image = badge->grab().toImage().convertToFormat(QImage::Format_RGB32);
        // The corner pixel stands for the page's own colour. The other pixels are compared with it
        // by lightness, so the test does not depend on a particular palette.
        const QColor corner = image.pixelColor(0, 0);
        EXPECT_LT(image.pixelColor(image.width() / 2, 0).lightness(), corner.lightness())
            << "the outline runs along the top";
        EXPECT_LT(image.pixelColor(image.width() / 2, 2).lightness(), corner.lightness())
            << "the pale grey fill";
        EXPECT_EQ(image.pixelColor(image.width() - 1, image.height() - 1), corner)
            << "the corners lie outside the capsule";
        EXPECT_GE(badge->width(), badge->fontMetrics().horizontalAdvance(badge->text()));
    }

    // The same open view has to follow the session both ways: the three badges go on sign-in and
    // come back on sign-out.
    betterauth::Session session;
    session.user.id = QStringLiteral("u1");
    session.user.email = QStringLiteral("sue@example.com");
    client->session().setSession(session);
    EXPECT_TRUE(waitFor([&] { return badges().isEmpty(); })) << "signed in: nothing to ask for";
    client->session().setSession(std::nullopt);
    EXPECT_TRUE(waitFor([&] { return badges().size() == 3; }));
}

TEST_F(ProvidersSettingsTest, TheDefaultModelIsAPlainLabelInAThinOutline)
{
    loadCatalogue();
    QWidget window;
    window.setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(&window);
    auto* view = new ProvidersSettingsView(*store, *manager, *client);
    layout->addWidget(view);
    window.resize(600, 500);
    window.show();
    QPushButton* button = view->defaultButton();
    ASSERT_TRUE(waitFor([&] { return button->text() == QStringLiteral("Velmora One Mini"); }));

    // The control fits its name: a longer name makes it wider, by the name's own growth.
    const int narrow = button->sizeHint().width();
    // The model id and the provider are two separate writes, so the page may update in between;
    // the wait below looks for the final name.
    Defaults::selectedModelId().set(QStringLiteral("big"));
    Defaults::selectedProvider().set(QStringLiteral("openai"));
    ASSERT_TRUE(waitFor([&] { return button->text() == QStringLiteral("Big"); }));
    const QFontMetrics metrics(button->font());
    // The width may differ only by the text. Whatever padding the button adds is the same for both
    // names and cancels out, so the difference of the two size hints equals the difference of the
    // two text widths.
    EXPECT_EQ(narrow - button->sizeHint().width(),
        metrics.horizontalAdvance(QStringLiteral("Velmora One Mini"))
            - metrics.horizontalAdvance(QStringLiteral("Big")));
    EXPECT_LT(button->sizeHint().height(), metrics.height() + 8) << "a label's height, not a push button's";

    // No bevel: what lies around it shows through inside; the outline is a faint grey line at the edge.
    QCoreApplication::processEvents();
    // The grabbed area reaches 3 pixels beyond the button on all sides, so at a pixel ratio of 1
    // the button starts at (3, 3) in the picture. Column 1 is then outside, column 6 is 3 pixels
    // inside, and row 3 is the button's top row with the outline.
    const QRect around = QRect(button->mapTo(&window, QPoint(0, 0)), button->size()).adjusted(-3, -3, 3, 3);
    const QImage image = window.grab(around).toImage().convertToFormat(QImage::Format_RGB32);
    const QColor outside = image.pixelColor(1, image.height() / 2);
    const QColor inside = image.pixelColor(3 + 3, image.height() / 2); // between the outline and the name
    const QColor edge = image.pixelColor(image.width() / 2, 3);
    EXPECT_LT(edge.lightness(), outside.lightness()) << "the outline is drawn";
    EXPECT_GT(edge.lightness(), outside.lightness() - 60) << "and stays faint";
    EXPECT_EQ(inside, outside) << "no button face behind the label";

    button->click();
    EXPECT_TRUE(view->defaultPopover()->isPresented()) << "a press still opens the picker";
    view->defaultPopover()->setPresented(false);
    // At the size it asks for, the name is drawn whole: no name the page shows is cut to an ellipsis.
    for (const char* name :
        { "Velmora One Mini", "Big", "No default model", "未选择默认模型", "qwen2.5-coder:32b" }) {
        button->setText(QString::fromUtf8(name));
        button->resize(button->sizeHint());
        const QImage whole = button->grab().toImage();
        // Builds the picture of a shortened name: one pixel less than the full text width forces
        // an ellipsis. If the button had already cut the name at its own size, the two pictures
        // could come out alike, so they must differ.
        button->setText(button->fontMetrics().elidedText(QString::fromUtf8(name), Qt::ElideRight,
            button->fontMetrics().horizontalAdvance(QString::fromUtf8(name)) - 1));
        // A grabbed picture is measured in device pixels and resize() takes logical ones: at a
        // ratio of 2 a picture 200 wide belongs to a button 100 wide. Equal sizes ensure that the
        // comparison is about the text.
        button->resize(whole.size() / whole.devicePixelRatio());
        EXPECT_NE(button->grab().toImage(), whole) << name << ": drawn cut short";
    }
}

// A locked keyring holds every call until the user answers its unlock prompt, and the calls wait in
// line: here behind the read of the token that the page's rows asked for. Saving a token and deleting
// an instance wait off the UI thread; the window keeps handling events, says what it waits for and
// takes no second action on what is under way.
TEST_F(ProvidersSettingsTest, KeyringCallsWaitWithoutHoldingTheWindow)
{
    const CustomModelInstance box
        = instance(QStringLiteral("I1"), QStringLiteral("Box"), QStringLiteral("llama"));
    // Asks the inner fake keychain and not the prompting one around it, so the check itself is
    // never held by the lock.
    const auto tokenOf = [&](const QString& id) {
        return keychain->storedValue(modelaccess::ProviderStore::tokenQuery(id));
    };
    using Store = modelaccess::ProviderStore;
    // One scenario in three steps: start is called with the keyring locked, whileWaiting checks
    // the page during the hold, and afterwards checks the store and the keychain once the hold is
    // lifted.
    struct Case {
        const char* what;
        // Starts the keyring call; gives the widget that tells the user what the page waits for.
        std::function<QWidget*(ProvidersSettingsView&)> start;
        std::function<void(ProvidersSettingsView&, Store&)> whileWaiting;
        std::function<void(Store&)> afterwards;
    };
    const Case cases[] = {
        { "a new instance's token",
            [&](ProvidersSettingsView& view) -> QWidget* {
                view.addCustom();
                typeToken(*view.editor(), QStringLiteral("sk-new"));
                view.editor()->saveButton()->click();
                return view.editor()->saveStatus();
            },
            [&](ProvidersSettingsView& view, Store& store) {
                ProviderEditorView* sheet = view.editor();
                EXPECT_TRUE(sheet->model().saving());
                EXPECT_FALSE(sheet->tokenField()->isEnabled()) << "nothing to edit while it is stored";
                EXPECT_FALSE(sheet->saveButton()->isEnabled());
                EXPECT_TRUE(sheet->cancelButton()->isEnabled()) << "Cancel may abandon the wait";
                EXPECT_EQ(store.providers().size(), 1) << "added once its token is stored";
            },
            [&](Store& store) {
                // The editor made the new instance's id, so it is read back from the store: index
                // 0 is the box and index 1 the added one.
                ASSERT_EQ(store.providers().size(), 2);
                EXPECT_EQ(tokenOf(store.providers().at(1).id), QByteArray("sk-new"));
            } },
        { "an existing instance's token",
            [&](ProvidersSettingsView& view) -> QWidget* {
                view.edit(box);
                typeToken(*view.editor(), QStringLiteral("sk-edited"));
                view.editor()->saveButton()->click();
                return view.editor()->saveStatus();
            },
            [&](ProvidersSettingsView& view, Store&) { EXPECT_TRUE(view.editor()->model().saving()); },
            [&](Store&) { EXPECT_EQ(tokenOf(box.id), QByteArray("sk-edited")); } },
        { "deleting an instance",
            [&](ProvidersSettingsView& view) -> QWidget* {
                view.deleteButton(box.id)->click();
                return view.removalStatus();
            },
            [&](ProvidersSettingsView& view, Store& store) {
                EXPECT_EQ(store.providers().size(), 1) << "the token goes first";
                ASSERT_TRUE(view.deleteButton(box.id));
                EXPECT_FALSE(view.deleteButton(box.id)->isEnabled());
                EXPECT_FALSE(view.editButton(box.id)->isEnabled());
            },
            [&](Store& store) {
                EXPECT_TRUE(store.providers().isEmpty());
                EXPECT_FALSE(tokenOf(box.id));
            } },
    };
    auto prompting = std::make_shared<test::PromptingKeychain>(keychain);
    // Whatever happens, no call stays held for the next case or test.
    const std::unique_ptr<void, std::function<void(void*)>> opened(
        this, [prompting](void*) { prompting->setOpen(true); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An earlier case may have changed or removed the token, so each round begins with
        // "sk-old" again.
        keychain->setStoredValue(modelaccess::ProviderStore::tokenQuery(box.id), QByteArray("sk-old"));
        prompting->setOpen(false);
        Store held(prompting); // has not read the token yet, as after a start
        held.setProviders({ box });
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        // The window owns the view and is declared after the store, so it is destroyed first and
        // the view never outlives the store it refers to.
        auto* view = new ProvidersSettingsView(held, *manager, *client);
        layout->addWidget(view);
        window.show();
        ASSERT_TRUE(waitFor([&] { return prompting->waiting(); })) << "the rows ask for the token";

        // A QPointer turns null when its widget is deleted. The status line may vanish with its
        // sheet or row, and a plain pointer would then dangle in the checks below.
        const QPointer<QWidget> status = c.start(*view);
        ASSERT_TRUE(status);
        bool turned = false;
        // The zero timer fires only when the event loop gets to run. That turned becomes true
        // while the keyring is still held shows that the wait is not on the UI thread.
        QTimer::singleShot(0, view, [&turned] { turned = true; });
        ASSERT_TRUE(waitFor([&] { return turned; }))
            << "the window handles events while the keyring holds the call";
        EXPECT_TRUE(prompting->waiting());
        ASSERT_TRUE(status) << "the sheet is still there while the keyring holds its token";
        EXPECT_TRUE(status->isVisible()) << "it says what it waits for";
        if (const QString dir = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR"); !dir.isEmpty())
            status->window()->grab().save(
                dir + QStringLiteral("/waiting-") + QString::number(&c - cases) + ".png");
        c.whileWaiting(*view, held);

        prompting->setOpen(true);
        // A deleted status line and a hidden one both mean that the wait is over, as a finished
        // save may take the whole sheet away.
        ASSERT_TRUE(waitFor([&] { return !status || !status->isVisible(); }));
        EXPECT_FALSE(view->errorLabel()->isVisible()) << view->errorLabel()->text().toStdString();
        if (view->editor())
            EXPECT_FALSE(view->editor()->isVisible()) << view->editor()->saveError()->text().toStdString();
        c.afterwards(held);
        // The page's read of the token and the store's calls end before the store goes.
        ASSERT_TRUE(waitFor([&] { return !prompting->waiting(); }));
    }
}

// Leaving the page (another tab of Settings) while the keyring holds a deletion does not undo it:
// once the token is gone, so is its instance.
TEST_F(ProvidersSettingsTest, ADeletionEndsAfterItsPageIsGone)
{
    const CustomModelInstance box
        = instance(QStringLiteral("I1"), QStringLiteral("Box"), QStringLiteral("llama"));
    keychain->setStoredValue(modelaccess::ProviderStore::tokenQuery(box.id), QByteArray("sk-old"));
    auto prompting = std::make_shared<test::PromptingKeychain>(keychain);
    const std::unique_ptr<void, std::function<void(void*)>> opened(
        this, [prompting](void*) { prompting->setOpen(true); });
    prompting->setOpen(false);
    modelaccess::ProviderStore held(prompting);
    held.setProviders({ box });
    // Held by a unique_ptr so the page can be destroyed in the middle of the test, while the store
    // it worked on lives on.
    auto page = std::make_unique<ProvidersSettingsView>(held, *manager, *client);
    page->deleteButton(box.id)->click();
    // The deletion has to be under way before the page goes, or the test would prove nothing about
    // one that outlasts it.
    ASSERT_TRUE(page->model().isRemoving(box.id));
    page.reset();

    prompting->setOpen(true);
    EXPECT_TRUE(waitFor([&] { return held.providers().isEmpty(); }));
    EXPECT_FALSE(keychain->storedValue(modelaccess::ProviderStore::tokenQuery(box.id)));
    // Waits until no keychain call is pending before the local store is destroyed at the end of
    // the test.
    ASSERT_TRUE(waitFor([&] { return !prompting->waiting(); }));
}

// The current default's row says "默认" where the other rows offer "设为默认": there is nothing
// to make. The button comes back to a row that stops being the default.
TEST_F(ProvidersSettingsTest, TheDefaultsRowShowsItsStateInPlaceOfMakeDefault)
{
    loadCatalogue();
    const CustomModelInstance home
        = configured(QStringLiteral("I1"), QStringLiteral("Home"), QStringLiteral("sk-1"));
    const CustomModelInstance office
        = configured(QStringLiteral("I2"), QStringLiteral("Office"), QStringLiteral("sk-2"));
    ProvidersSettingsView view(*store, *manager, *client);
    const auto big = manager->modelsByProvider().value(QStringLiteral("openai")).at(1);
    const QString defaultText = foundation::L(QStringLiteral("默认"));
    // Whether the row that shows `name` (an instance's or an account model's) says "默认".
    const auto rowSaysDefault = [&](const QString& name) {
        // Takes the first label with the wanted name and searches the labels under its parent
        // widget, which works because a row's labels share one parent. The button at the top that
        // shows the default's name is a push button, so it cannot be taken for a row.
        for (QLabel* label : view.findChildren<QLabel*>()) {
            if (label->text() == name) {
                const auto inRow = label->parentWidget()->findChildren<QLabel*>();
                return std::any_of(
                    inRow.begin(), inRow.end(), [&](QLabel* l) { return l->text() == defaultText; });
            }
        }
        // Reports a missing row as a failure of its own, so that false is not mistaken for "the
        // row is there but is not the default".
        ADD_FAILURE() << "no row shows " << name.toStdString();
        return false;
    };

    struct Case {
        const char* what;
        std::function<void()> choose;
        bool homeIsDefault;
        bool bigIsDefault;
    };
    // The second case writes the settings directly. Nobody is signed in here, so going through the
    // model would start a sign-in instead, and the open page must also follow a default that was
    // chosen elsewhere.
    const Case cases[] = {
        { "an instance", [&] { view.model().selectDefaultInstance(home); }, true, false },
        { "an account model", [&] { pickers::writeDefaultRemote(big); }, false, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.choose();
        // The default's row has no button at all, so its lookup gives null: expected for "Home" in
        // the first case, and a button again in the second.
        ASSERT_TRUE(waitFor([&] { return (view.makeDefaultButton(home.id) == nullptr) == c.homeIsDefault; }));
        EXPECT_EQ(rowSaysDefault(home.name), c.homeIsDefault);
        EXPECT_EQ(view.remoteMakeDefaultButton(big.id) == nullptr, c.bigIsDefault);
        EXPECT_EQ(rowSaysDefault(big.name), c.bigIsDefault);
        // "Office" is never chosen and serves as the control: it has a button and no state label
        // in both cases.
        ASSERT_TRUE(view.makeDefaultButton(office.id)) << "every other row keeps its button";
        EXPECT_FALSE(rowSaysDefault(office.name));
    }
}
