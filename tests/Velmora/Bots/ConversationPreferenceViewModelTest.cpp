/*
 * Tests the bot editor's view model, from the choice of a model to what ends up in the store. The
 * fixture pushes an edit target on the navigation path for each editor, so an empty path means the
 * editor closed, and Main on top means a delete went through. A save can finish at once or only
 * after another writer's, so the helpers run the event loop until saving() turns false and then
 * judge by the path. Failures are forced on the view context's next commit, and results are mostly
 * read back from the store as well as from the live bot.
 */
#include "Velmora/Bots/ConversationPreferenceViewModel.h"

#include "Platform/Desktop/KeyboardShortcuts.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Velmora/Bots/NewBot.h"
#include "Velmora/Storage/HotKeyName.h"
#include "Velmora/Storage/SettingsKeys.h"
#include "tests/Velmora/Bots/BotEditorFixture.h"
#include "tests/support/HeldStoreWrite.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <optional>

using namespace velmora;
using bots::ConversationPreferenceMode;
using bots::ConversationPreferenceViewModel;
using storage::GPTConversation;

namespace {

// The helpers share one path, and editor() adds a target on each call without taking an earlier
// one off. A test that needs closed() to become true must therefore see that no target of an
// earlier editor is left.
class ConversationPreferenceViewModelTest : public test::BotEditorTest {
protected:
    // The target is pushed before the view model exists, so that Done, Cancel or Delete finds an
    // open editor to leave. The view model gets a pointer to path, not a path of its own. The
    // parameter catalogue holds emojis and is unrelated to the catalogue of models that the tests
    // pass to modelTitle; null means the usual emojis.
    std::unique_ptr<ConversationPreferenceViewModel> editor(
        const GPTConversation& bot, ConversationPreferenceMode mode, bots::EmojiManager* catalogue = nullptr)
    {
        path.push(mainwindow::Target::editCommand(bot));
        return std::make_unique<ConversationPreferenceViewModel>(bot, mode,
            &storage::ConversationViewModel::shared(), &path, catalogue ? catalogue : emojis.get());
    }
    bool closed() const { return path.pathStack().isEmpty(); }
    // Runs the event loop while the editor saves (the store writer writes its save), as long as a loaded
    // machine may take.
    static void waitWhileSaving(const ConversationPreferenceViewModel& model)
    {
        QElapsedTimer timer;
        timer.start();
        // Each round handles events for about 5 ms at most and then looks at the flag again. After
        // 30 seconds the loop ends without reporting anything, so the caller's own expectations
        // have to catch a save that hangs. If nothing is being saved, it returns at once.
        while (model.saving() && timer.elapsed() < 30000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    // Done, and its save written or failed: whether the editor closed.
    bool doneWhenWritten(ConversationPreferenceViewModel& model)
    {
        // A false from done() can mean a failure or a save still under way. The wait settles
        // which: after it, the path is empty if the save was written and still holds the editor if
        // it failed.
        if (model.done())
            return true;
        waitWhileSaving(model);
        return closed();
    }
    // Delete, and its save written or failed: whether the editor went to the main screen.
    bool deletedWhenWritten(ConversationPreferenceViewModel& model)
    {
        if (model.deleteBot())
            return true;
        waitWhileSaving(model);
        // A delete is judged by the target on top and not by closed(), because the editor goes to
        // Main, which leaves the path non-empty. An empty path gives no top, hence the test before
        // the dereference.
        return path.top() && path.top()->kind() == mainwindow::Target::Kind::Main;
    }
};

} // namespace

// Calls the static modelTitle with the provider store, the catalogue and the selected default as
// arguments, so the cases need neither settings nor an open editor, and scratch bots are enough.
TEST_F(ConversationPreferenceViewModelTest, ModelTitleFollowsTheBotsSource)
{
    const QString builtIn = foundation::L(QStringLiteral("velmora_default_model_name"));
    // An instance with an empty name but a model id, needed by the last case, where the title
    // falls through to bare-model. It has to be in the shared store before the loop runs.
    modelaccess::ProviderStore::shared().upsert({ QStringLiteral("nameless"), QString(),
        QStringLiteral("bare-model"), QStringLiteral("http://127.0.0.1:9/v1"), QStringLiteral("openai"), 0 });
    const QString deleted = foundation::L(QStringLiteral("deleted_model_instance"));
    struct Case {
        const char* what;
        std::optional<QString> source;
        std::optional<QString> instanceId;
        std::optional<QString> modelId;
        // The default's provider and model id. They decide the title only in the cases where the
        // bot has no model of its own.
        QString selectedProvider;
        QString selectedModelId;
        QString title;
    };
    // The provider matters because one slug can have several: shared-model is titled "Zeta Shared"
    // for an account bot, which names no provider, but "Alpha Shared" when the default names
    // alpha. An id not found under the given provider is shown as it is, so zeta with gpt-x gives
    // "gpt-x" and not "GPT X". A model id that is set but empty counts as no choice, as the alpha
    // case shows.
    const Case cases[] = {
        { "instance", "instance", test::kLocalInstanceId, {}, {}, {}, "Local" },
        { "deleted instance: says so, never its id", "instance", "gone", {}, {}, {}, deleted },
        { "deleted instance with a model id of its own", "instance", "gone", "gpt-x", {}, {}, deleted },
        { "account model by slug, in the catalogue's provider order", "account", {}, "shared-model", {}, {},
            "Zeta Shared" },
        { "account model not loaded", "account", {}, "withdrawn", {}, {}, "withdrawn" },
        { "default source with a model id", "default", {}, "gpt-x", {}, {}, "GPT X" },
        { "absent source, default model under openai", std::nullopt, {}, {}, {}, "gpt-x", "GPT X" },
        { "default model under its provider", std::nullopt, {}, QString(), "alpha", "shared-model",
            "Alpha Shared" },
        { "default model the catalogue lacks", std::nullopt, {}, {}, "zeta", "gpt-x", "gpt-x" },
        { "default provider without a list", std::nullopt, {}, {}, "nowhere", "gpt-x", "gpt-x" },
        { "nothing chosen: the built-in model by its fixed name", std::nullopt, {}, {}, "zeta", {}, builtIn },
        { "an instance without a name goes by its model id", "instance", "nameless", {}, {}, {},
            "bare-model" },
    };
    for (const auto& c : cases) {
        const GPTConversation bot = bots::makeScratchBot();
        bot.setModelSource_(c.source);
        bot.setModelInstanceId_(c.instanceId);
        bot.setModelId_(c.modelId);
        EXPECT_EQ(ConversationPreferenceViewModel::modelTitle(bot, modelaccess::ProviderStore::shared(),
                      *catalogue, c.selectedProvider, c.selectedModelId),
            c.title)
            << c.what;
    }
}

// A bot that follows the default, with one of the user's instances made the default, is titled as
// the chat's model button names it: the instance, not its model id; with that instance gone, as having
// no default model (the model id the settings keep was the deleted instance's and is sent nowhere).
TEST_F(ConversationPreferenceViewModelTest, ModelTitleOfADefaultBotNamesTheDefaultInstance)
{
    const auto local = modelaccess::ProviderStore::shared().providers().first();
    // The first value is the default instance, if there is one, and the second says whether the
    // chosen instance is gone. The last case passes an empty value, which stands for a default
    // that is an account model.
    const storage::DefaultModelInstance chosen { local, false };
    const storage::DefaultModelInstance gone { std::nullopt, true };
    const QString noDefault = foundation::L(QStringLiteral("no_default_model"));
    struct Case {
        const char* what;
        std::optional<QString> source;
        storage::DefaultModelInstance defaultInstance;
        QString title;
    };
    // Only bots that follow the default, by name or by having no source, are touched by the
    // default instance. With source "account" both chosen and gone are passed over, and the title
    // comes from the model id.
    const Case cases[] = {
        { "absent source", std::nullopt, chosen, "Local" },
        { "default source", "default", chosen, "Local" },
        { "an account bot keeps its model", "account", chosen, "local-model" },
        { "the default instance is gone", "default", gone, noDefault },
        { "the default instance is gone, absent source", std::nullopt, gone, noDefault },
        { "an account bot keeps its model without a default", "account", gone, "local-model" },
        { "an account default", "default", {}, "local-model" },
    };
    for (const auto& c : cases) {
        const GPTConversation bot = bots::makeScratchBot();
        bot.setModelSource_(c.source);
        EXPECT_EQ(ConversationPreferenceViewModel::modelTitle(bot, modelaccess::ProviderStore::shared(),
                      *catalogue, QStringLiteral("openai"), QStringLiteral("local-model"), c.defaultInstance),
            c.title)
            << c.what;
    }

    // The editor reads the default from the settings, as "Make Default" leaves them, and as a
    // deletion of that instance leaves them.
    storage::Defaults::selectedModelId().set(QStringLiteral("local-model"));
    storage::Defaults::selectedProviderInstanceId().set(test::kLocalInstanceId);
    storage::Defaults::defaultSource().set(QStringLiteral("provider"));
    const GPTConversation bot = addBot(QStringLiteral("b"), store::Timestamp::now());
    bot.setModelSource_(QStringLiteral("default"));
    // The view model is a temporary that ends with the statement. The check after the next
    // settings change builds a new one, so it shows what an editor reads when it is opened, not
    // how an open one reacts.
    EXPECT_EQ(editor(bot, ConversationPreferenceMode::edit)->modelTitle(), QStringLiteral("Local"));
    // No instance has this id, while the selected model id is still local-model. The title must
    // say there is no default and not fall back to that id.
    storage::Defaults::selectedProviderInstanceId().set(QStringLiteral("GONE"));
    EXPECT_EQ(editor(bot, ConversationPreferenceMode::edit)->modelTitle(), noDefault);
}

TEST_F(ConversationPreferenceViewModelTest, PicksWriteTheModelAttributes)
{
    const GPTConversation bot = addBot(QStringLiteral("b"), store::Timestamp::now());
    auto model = editor(bot, ConversationPreferenceMode::edit);
    const auto instance = modelaccess::ProviderStore::shared().providers().first();
    // Taken from zeta although alpha lists the same slug; the checks below show that the slug is
    // what the pick writes as the model id.
    const auto remote = catalogue->modelsByProvider().value(QStringLiteral("zeta")).first();

    model->pickRemote(remote);
    EXPECT_EQ(bot.modelSource_(), QStringLiteral("account"));
    EXPECT_EQ(bot.modelId_(), QStringLiteral("shared-model"));
    // Each pick empties the id that belongs to the other kind of model. Otherwise an old instance
    // id would stay on a bot that has moved to an account model, and the reverse.
    EXPECT_EQ(bot.modelInstanceId_(), QString());
    // The match goes by slug, so a provider name that exists nowhere still counts as selected.
    EXPECT_TRUE(model->isAccountSelected(QStringLiteral("any provider"), QStringLiteral("shared-model")));
    EXPECT_FALSE(model->isInstanceSelected(instance));

    model->pickInstance(instance);
    EXPECT_EQ(bot.modelSource_(), QStringLiteral("instance"));
    EXPECT_EQ(bot.modelInstanceId_(), test::kLocalInstanceId);
    EXPECT_EQ(bot.modelId_(), QString());
    EXPECT_TRUE(model->isInstanceSelected(instance));
    EXPECT_FALSE(model->isAccountSelected(QStringLiteral("zeta"), QStringLiteral("shared-model")));
    EXPECT_EQ(model->modelTitle(), QStringLiteral("Local"));
}

// The model picker marks the model the bot's chats go to: its own choice, or, for a bot that follows
// the default, the default's (the built-in model before anything was picked); nothing while the
// default instance it follows is gone.
TEST_F(ConversationPreferenceViewModelTest, ThePickerMarksTheModelTheBotUses)
{
    struct Case {
        const char* what;
        std::optional<QString> source;
        std::optional<QString> instanceId;
        std::optional<QString> modelId;
        // An empty defaultSource leaves all three settings unset, which is how a case asks for the
        // state before anything was picked.
        QString defaultSource, defaultInstanceId, defaultModelId;
        QString marked;
    };
    const QString local = test::kLocalInstanceId;
    const Case cases[] = {
        { "its instance", "instance", local, {}, {}, {}, {}, local },
        { "its account model", "account", {}, "shared-model", {}, {}, {}, "shared-model" },
        { "the default account model", "default", {}, {}, "account", {}, "gpt-x", "gpt-x" },
        { "the default instance, absent source", std::nullopt, {}, {}, "provider", local, "local-model",
            local },
        { "the default instance is gone", "default", {}, {}, "provider", "GONE", "local-model", {} },
        { "nothing picked anywhere: the built-in model", std::nullopt, {}, {}, {}, {}, {}, "velmora-1-mini" },
        { "a model id of its own goes before the default's", "default", {}, "gpt-x", "account", {},
            "shared-model", "gpt-x" },
    };
    const auto instance = modelaccess::ProviderStore::shared().providers().first();
    for (const auto& c : cases) {
        // Settings outlive a loop round, so they are removed before each case. Without this,
        // "nothing picked anywhere" would still see the default of the case before it, the
        // instance GONE.
        for (const char* key : { "defaultSource", "selectedProviderInstanceId", "selectedModelId" })
            foundation::UserDefaults::standard().remove(QString::fromLatin1(key));
        if (!c.defaultSource.isEmpty()) {
            storage::Defaults::defaultSource().set(c.defaultSource);
            storage::Defaults::selectedProviderInstanceId().set(c.defaultInstanceId);
            storage::Defaults::selectedModelId().set(c.defaultModelId);
        }
        const GPTConversation bot = addBot(QStringLiteral("b"), store::Timestamp::now());
        bot.setModelSource_(c.source);
        bot.setModelInstanceId_(c.instanceId);
        bot.setModelId_(c.modelId);
        auto model = editor(bot, ConversationPreferenceMode::edit);
        // Collects all marks instead of looking only for the expected one. Two marks would join to
        // something like "shared-model,gpt-x" and fail, and no mark gives the empty string that
        // the case with the missing default instance expects.
        QStringList marked;
        if (model->isInstanceSelected(instance))
            marked << instance.id;
        for (const char* slug : { "shared-model", "gpt-x", "velmora-1-mini", "local-model" }) {
            if (model->isAccountSelected(QStringLiteral("any provider"), QString::fromLatin1(slug)))
                marked << QString::fromLatin1(slug);
        }
        EXPECT_EQ(marked.join(','), c.marked) << c.what;
    }
}

TEST_F(ConversationPreferenceViewModelTest, DoneInEditModeSavesAndFillsAnEmptyName)
{
    struct Case {
        std::optional<QString> name;
        QString stored;
    };
    // Only a missing or an empty name is replaced. Two spaces count as a name and are stored
    // unchanged.
    const Case cases[]
        = { { std::nullopt, "Untitled" }, { QString(), "Untitled" }, { "  ", "  " }, { "Mine", "Mine" } };
    for (const auto& c : cases) {
        const GPTConversation bot = addBot(QStringLiteral("before"), store::Timestamp::now());
        auto model = editor(bot, ConversationPreferenceMode::edit);
        EXPECT_EQ(model->title(), foundation::L(QStringLiteral("edit_bot")));
        EXPECT_TRUE(model->canDelete());
        // Set on the bot itself, past the view model, so that Done meets a name that is missing as
        // well as one that is empty.
        bot.setName_(c.name);
        model->setPrompt(QStringLiteral("Be brief."));
        model->setOneTimeChat(!bot.withContext_());
        // Counted after the edits, so the one further registration expected below belongs to Done
        // alone.
        const int registrations = registrar->fullRegistrations;
        EXPECT_TRUE(doneWhenWritten(*model));
        EXPECT_TRUE(closed());
        EXPECT_EQ(registrar->fullRegistrations, registrations + 1);
        restart();
        // Looked up by object ID after restart(), so the check doesn't lean on the handle the
        // editor changed. The ID also picks out this case's bot from those that earlier rounds
        // have stored.
        const auto stored = GPTConversation(
            storage::sharedPersistentContainer().viewContext().existingObject(bot.objectID()));
        ASSERT_FALSE(stored.isNull());
        EXPECT_EQ(stored.name(), c.stored);
        EXPECT_EQ(stored.prompt_(), QStringLiteral("Be brief."));
    }
}

TEST_F(ConversationPreferenceViewModelTest, AFailedDoneKeepsTheEditorAndTheEdits)
{
    const GPTConversation bot = addBot(QStringLiteral("before"), store::Timestamp::now());
    auto model = editor(bot, ConversationPreferenceMode::edit);
    model->setName(QStringLiteral("after"));
    // Applies to one commit only, which is why the second Done below can succeed without anything
    // being reset.
    storage::sharedPersistentContainer().viewContext().failNextCommitForTesting(QStringLiteral("disk full"));
    EXPECT_FALSE(doneWhenWritten(*model));
    EXPECT_FALSE(closed());
    EXPECT_FALSE(model->errorMessage().isEmpty());
    // The failed save doesn't take the edit back: the bot keeps "after", and the next Done writes
    // it without the name being entered again.
    EXPECT_EQ(bot.name(), QStringLiteral("after"));

    EXPECT_TRUE(doneWhenWritten(*model));
    EXPECT_TRUE(model->errorMessage().isEmpty());
    EXPECT_TRUE(closed());
    EXPECT_EQ(storedNames(), QStringList { "after" });
}

TEST_F(ConversationPreferenceViewModelTest, AddModeStoresOneBotTheCopy)
{
    // One bot is stored from the start, so the count is 1 while the scratch bot is edited and 2
    // once Done has worked. A count of 3 would mean that the failed try left a bot behind.
    addBot(
        QStringLiteral("older"), store::Timestamp::fromDateTime(QDateTime::fromSecsSinceEpoch(1000000000)));
    const GPTConversation scratch
        = bots::makeScratchBot(QStringLiteral("Email Reply"), QStringLiteral("Reply."));
    // The shortcut is filed under a name made from the scratch bot. The stored copy is another
    // object with another name, so Done has to carry the shortcut over, which is checked below
    // through editMode(copy).
    desktop::KeyboardShortcuts::shared().setShortcut(
        storage::HotKeyName::editMode(scratch), desktop::Shortcut { 'j', foundation::Modifier::Control });
    auto model = editor(scratch, ConversationPreferenceMode::add);
    EXPECT_EQ(model->title(), foundation::L(QStringLiteral("new_bot")));
    EXPECT_FALSE(model->canDelete());

    // The icon change saves the scratch context, which stores nothing.
    EXPECT_TRUE(model->setIconSelection(emojis->emoji(QStringLiteral("🦊"))));
    EXPECT_EQ(scratch.icon_(), QStringLiteral("🦊"));
    EXPECT_EQ(storedBots().size(), 1u);

    // A failed Done keeps the copy for the next one; still one new bot in the end.
    storage::sharedPersistentContainer().viewContext().failNextCommitForTesting(QStringLiteral("disk full"));
    EXPECT_FALSE(doneWhenWritten(*model));
    EXPECT_FALSE(closed());
    model->setName(QStringLiteral("Email Reply 2"));
    EXPECT_TRUE(doneWhenWritten(*model));
    EXPECT_TRUE(closed());
    auto& agents = storage::ConversationViewModel::shared();
    ASSERT_EQ(agents.conversations().size(), 2u);
    // Adding leaves the new bot as the hovered one in the shared list, which is how the test gets
    // hold of the copy: done() returns only whether it finished.
    const GPTConversation copy = agents.hoveredCommand();
    ASSERT_FALSE(copy.isNull());
    EXPECT_NE(copy, scratch);
    EXPECT_EQ(copy.icon_(), QStringLiteral("🦊"));
    EXPECT_EQ(desktop::KeyboardShortcuts::shared().shortcut(storage::HotKeyName::editMode(copy)),
        (desktop::Shortcut { 'j', foundation::Modifier::Control }));
    EXPECT_EQ(storedNames(), QStringList({ "Email Reply 2", "older" }));
}

TEST_F(ConversationPreferenceViewModelTest, TrialDoneStoresNothingAndCancelTakesNothingBack)
{
    const GPTConversation scratch = bots::makeScratchBot();
    auto trial = editor(scratch, ConversationPreferenceMode::trial);
    EXPECT_TRUE(trial->canDelete());
    EXPECT_EQ(trial->title(), foundation::L(QStringLiteral("edit_bot")));
    // Returns true at once, as there is no write to wait for. The empty name is still filled in,
    // but on the scratch bot only.
    EXPECT_TRUE(trial->done());
    EXPECT_EQ(scratch.name(), QStringLiteral("Untitled"));
    EXPECT_TRUE(storedBots().empty());

    const GPTConversation bot = addBot(QStringLiteral("before"), store::Timestamp::now());
    auto edit = editor(bot, ConversationPreferenceMode::edit);
    edit->setName(QStringLiteral("edited"));
    edit->cancel();
    // Holds only when both targets are gone, this editor's and the one the trial pushed, since
    // they share the path.
    EXPECT_TRUE(closed());
    // Edits go to the bot as they are made, so cancel() has nothing to discard; the save that
    // follows stores "edited".
    EXPECT_EQ(bot.name(), QStringLiteral("edited"));
    EXPECT_TRUE(bot.save());
    EXPECT_EQ(storedNames(), QStringList { "edited" });
}

TEST_F(ConversationPreferenceViewModelTest, DeleteGoesToMainAndAFailedDeleteStays)
{
    const GPTConversation bot = addBot(QStringLiteral("doomed"), store::Timestamp::now());
    auto model = editor(bot, ConversationPreferenceMode::edit);
    storage::sharedPersistentContainer().viewContext().failNextCommitForTesting(QStringLiteral("disk full"));
    EXPECT_FALSE(deletedWhenWritten(*model));
    EXPECT_FALSE(model->errorMessage().isEmpty());
    // Stops the test here if the path is empty, because the next line dereferences top().
    ASSERT_TRUE(path.top());
    EXPECT_EQ(path.top()->kind(), mainwindow::Target::Kind::EditCommand);

    EXPECT_TRUE(deletedWhenWritten(*model));
    ASSERT_TRUE(path.top());
    EXPECT_EQ(path.top()->kind(), mainwindow::Target::Kind::Main);
    // The shared list and the store are checked separately, since a bot could vanish from one and
    // remain in the other.
    EXPECT_TRUE(storage::ConversationViewModel::shared().conversations().empty());
    EXPECT_TRUE(storedNames().isEmpty());
}

// While a worker writes (a long answer), the editor's save follows that write. Done and Delete keep the
// editor open, saving, until the save is written (the editor closes as after a save at once) or fails
// (the editor says so, as it says a failure at once, and keeps the edits for the next try); an icon's
// save that fails then says so too.
TEST_F(ConversationPreferenceViewModelTest, ASaveThatFollowsAWorkersWriteEndsTheEditorOnlyOnceItIsWritten)
{
    // Icon differs from the rest: its save neither closes the editor nor sets saving(), so the
    // waiting and the checks below treat it apart.
    enum class Action { Done, DoneAdding, Delete, Icon };
    struct Case {
        const char* name;
        Action action;
        bool fails;
    };
    const Case cases[] = {
        { "Done, written", Action::Done, false },
        { "Done, failed", Action::Done, true },
        { "Done in add mode, written", Action::DoneAdding, false },
        { "Done in add mode, failed", Action::DoneAdding, true },
        { "Delete, written", Action::Delete, false },
        { "Delete, failed", Action::Delete, true },
        { "icon, failed", Action::Icon, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        // Bots stored by the case before would show up in storedNames(), which is compared with
        // exact lists, so each case starts from an empty store.
        for (const auto& old : storedBots())
            viewContext().deleteObject(old.object());
        ASSERT_TRUE(viewContext().save());
        const bool adding = c.action == Action::DoneAdding;
        const GPTConversation bot
            = adding ? bots::makeScratchBot() : addBot(QStringLiteral("before"), store::Timestamp::now());
        // A Delete case ends with Main on the path. Left there, it would keep closed() false after
        // the next case's Done.
        while (!path.pathStack().isEmpty())
            path.back();
        auto model = editor(bot, adding ? ConversationPreferenceMode::add : ConversationPreferenceMode::edit);
        // Tells the two late outcomes apart: one signal after a written save, none after a failed
        // one.
        QSignalSpy stored(model.get(), &ConversationPreferenceViewModel::storedLater);

        std::optional<test::HeldStoreWrite> held;
        // The held write inserts a session, which has no bearing on the bots, and keeps the store
        // writer busy. The optional lets the test choose the moment of release with held.reset().
        held.emplace(storage::sharedPersistentContainer(),
            [](store::Context& context) { context.insertNewObject(storage::GPTSession::kEntityName); });
        // The editor must not act before the writer is held, or its save could be written at once
        // and done() would return true.
        ASSERT_TRUE(held->waitUntilHeld());
        // Armed after the clean-up save above, which would otherwise use up the single failure
        // meant for the editor's save.
        if (c.fails)
            viewContext().failNextCommitForTesting(QStringLiteral("disk full"));
        switch (c.action) {
        case Action::Done:
        case Action::DoneAdding:
            model->setName(QStringLiteral("after"));
            EXPECT_FALSE(model->done()) << "not closed before the bot is written";
            // In add mode a second save would store a second copy; the store is later expected to
            // hold exactly one "after".
            EXPECT_FALSE(model->done()) << "a second Done while saving starts nothing";
            EXPECT_TRUE(model->saving());
            break;
        case Action::Delete:
            EXPECT_FALSE(model->deleteBot());
            EXPECT_TRUE(model->saving());
            break;
        case Action::Icon:
            EXPECT_TRUE(model->setIconSelection(emojis->emoji(QStringLiteral("🦊"))));
            EXPECT_FALSE(model->saving()) << "an icon change closes nothing";
            break;
        }
        EXPECT_FALSE(closed());
        // Holds for the failing cases too: the save is still waiting behind the held write, so its
        // failure hasn't come to light.
        EXPECT_TRUE(model->errorMessage().isEmpty());

        held.reset();
        QElapsedTimer timer;
        timer.start();
        // The icon case can't wait on saving(), which stays false, so it waits for the error
        // message. An icon case that succeeds would never produce one and would sit here for the
        // full 30 seconds.
        while ((model->saving() || (c.action == Action::Icon && model->errorMessage().isEmpty()))
            && timer.elapsed() < 30000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        EXPECT_FALSE(model->saving());
        if (!c.fails) {
            EXPECT_EQ(stored.count(), 1);
            EXPECT_TRUE(model->errorMessage().isEmpty());
            if (c.action == Action::Delete) {
                ASSERT_TRUE(path.top());
                EXPECT_EQ(path.top()->kind(), mainwindow::Target::Kind::Main);
                EXPECT_TRUE(storedNames().isEmpty());
            } else {
                EXPECT_TRUE(closed());
                EXPECT_EQ(storedNames(), QStringList { "after" });
            }
            continue;
        }
        // Each kind of action has its own message; Done uses the same one in edit mode and in add
        // mode.
        const char* said = c.action == Action::Delete ? "bot_delete_failed"
            : c.action == Action::Icon                ? "bot_icon_save_failed"
                                                      : "bot_save_failed";
        EXPECT_EQ(model->errorMessage(), foundation::L(QString::fromLatin1(said)));
        EXPECT_EQ(stored.count(), 0);
        EXPECT_FALSE(closed());
        // The edits wait for the next try, which writes them.
        switch (c.action) {
        case Action::Done:
        case Action::DoneAdding:
            EXPECT_TRUE(doneWhenWritten(*model));
            EXPECT_TRUE(closed());
            EXPECT_EQ(storedNames(), QStringList { "after" });
            break;
        case Action::Delete:
            EXPECT_TRUE(deletedWhenWritten(*model));
            EXPECT_TRUE(storedNames().isEmpty());
            break;
        case Action::Icon:
            // The failed icon save left the new icon on the bot, so a plain Done is enough to
            // write it. The restart before the check makes it a check of the store.
            EXPECT_TRUE(doneWhenWritten(*model));
            restart();
            ASSERT_EQ(storedBots().size(), 1u);
            EXPECT_EQ(storedBots().front().icon_(), QStringLiteral("🦊"));
            break;
        }
    }
}

TEST_F(ConversationPreferenceViewModelTest, IconButtonGivesARandomEmojiOrNothing)
{
    const GPTConversation bot = addBot(QStringLiteral("b"), store::Timestamp::now());
    {
        // With noEmojis there is nothing to choose from, so the button opens the picker and leaves
        // the icon unset. The inner scope ends this view model and its spy before a second editor
        // opens on the same bot.
        auto model = editor(bot, ConversationPreferenceMode::edit, noEmojis.get());
        QSignalSpy opened(model.get(), &ConversationPreferenceViewModel::iconPickerRequested);
        model->iconButtonPressed();
        EXPECT_EQ(opened.size(), 1);
        EXPECT_EQ(model->iconSelection(), std::nullopt);
        EXPECT_EQ(bot.icon_(), std::nullopt);
    }
    auto model = editor(bot, ConversationPreferenceMode::edit);
    const int registrations = registrar->fullRegistrations;
    model->iconButtonPressed();
    ASSERT_TRUE(model->iconSelection());
    // The emoji is random, so the bot's icon is compared with the model's selection and not with a
    // fixed value.
    EXPECT_EQ(bot.icon_(), model->iconSelection()->emoji);
    EXPECT_EQ(registrar->fullRegistrations, registrations + 1);
    EXPECT_TRUE(test::waitForSaves(storage::sharedPersistentContainer().viewContext())) << "saved at once";

    // A bot with an icon only opens the picker; clearing removes the icon.
    model->iconButtonPressed();
    // Registrations follow icon changes: the random pick made it +1, this second press changes
    // nothing, and clearing the icon below makes it +2.
    EXPECT_EQ(registrar->fullRegistrations, registrations + 1);
    EXPECT_TRUE(model->setIconSelection(std::nullopt));
    EXPECT_EQ(bot.icon_(), std::nullopt);
    EXPECT_EQ(registrar->fullRegistrations, registrations + 2);
    // True means that nothing failed, not that something was written: clearing an icon that is
    // already clear returns it too.
    EXPECT_TRUE(model->setIconSelection(std::nullopt));
    EXPECT_EQ(registrar->fullRegistrations, registrations + 2) << "no change, nothing saved";
}
