/*
 * Tests the sheet that edits one custom model instance, both through its model and through its
 * widgets. Tokens pass from the sheet to a provider store and on to a fake keychain, with a gate
 * in between that can hold a call as an unlock prompt would. Most of the work ends asynchronously,
 * so the tests act, wait for a state to change and then compare the field, the saved instances and
 * the keychain. Stores created inside a test start with no token read, which matters wherever the
 * first read is under test. Local fake servers answer the connection tests.
 */
#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/Worker.h"
#include "Platform/Security/SecretServiceKeychain.h"
#include "Platform/Widgets/ProgressIndicator.h"
#include "Velmora/Settings/ProviderEditorModel.h"
#include "Velmora/Settings/ProviderEditorView.h"
#include "tests/Velmora/Settings/SettingsFixture.h"
#include "tests/fakes/FakeChatCompletionsServer.h"
#include "tests/fakes/FakeHttpServer.h"
#include "tests/fakes/PromptingKeychain.h"

#include <QAccessible>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using namespace velmora;
using namespace velmora::settings;
using modelaccess::CustomModelInstance;
using TokenState = ProviderEditorModel::TokenState;
using Warning = ProviderEditorModel::BaseURLWarning;

namespace {

// Adds a gated keychain to the settings fixture. Tests that need to hold a read or a write build
// their own store on prompting; the others use the fixture's store or put a new store directly on
// keychain.
class ProviderEditorTest : public test::SettingsFixture {
protected:
    // The id I1 is the key under which the tests store and look up the token. The provider is
    // deliberately not the one the editor offers, so that the tests can see it replaced by
    // "openai".
    CustomModelInstance edited()
    {
        CustomModelInstance instance;
        instance.id = QStringLiteral("I1");
        instance.name = QStringLiteral("Box");
        instance.modelId = QStringLiteral("llama");
        instance.provider = QStringLiteral("anthropic");
        return instance;
    }

    ~ProviderEditorTest() override
    {
        // Keychain reads share one worker for the whole process: none may stay held for the next test.
        prompting->setOpen(true);
    }

    // Asks the underlying fake keychain directly, past the gate and past any store's cache, so the
    // answer is what was really written. No value is nullopt, which differs from a stored empty
    // token.
    std::optional<QByteArray> storedToken() const
    {
        return keychain->storedValue(modelaccess::ProviderStore::tokenQuery(QStringLiteral("I1")));
    }

    // Wraps the base fixture's keychain, which exists by now because base classes are constructed
    // first. A value set on keychain is therefore also what a read through the gate finds.
    std::shared_ptr<test::PromptingKeychain> prompting = std::make_shared<test::PromptingKeychain>(keychain);
};

} // namespace

TEST_F(ProviderEditorTest, ModelIdBlankRulesAndTheContextLengthField)
{
    ProviderEditorModel model(edited(), *store, {});
    EXPECT_EQ(model.instance.provider, QStringLiteral("openai")) << "the one format offered";

    struct IdCase {
        const char* id;
        bool testable;
    };
    // Spaces, tabs and the ideographic space U+3000 count as blank, but a newline does not, so
    // "\n" can be tested while three spaces cannot. Blanks around a real id do not matter either.
    const IdCase ids[] = { { "", false }, { "   ", false }, { "\t \u3000", false }, { "\n", true },
        { " gpt-4o ", true }, { "m", true } };
    for (const IdCase& c : ids) {
        model.instance.modelId = QString::fromUtf8(c.id);
        EXPECT_EQ(model.canTest(), c.testable) << '"' << c.id << '"';
    }

    // The locales are passed explicitly so that the result does not depend on the machine. They
    // use opposite separators: a comma groups digits in English, a full stop in German.
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const QLocale german(QLocale::German, QLocale::Germany);
    EXPECT_EQ(model.contextLengthText(english), QStringLiteral("4,096")) << "absent shows the default";
    EXPECT_FALSE(model.instance.contextLength) << "and stays absent until edited";
    struct LengthCase {
        const char* text;
        const QLocale* locale;
        std::optional<qint64> stored; // after the edit; nullopt: refused, last value kept
    };
    // 5000000000 does not fit in 32 bits and checks that the length is kept as a 64-bit value. The
    // refused rows come last, so each of them has an earlier value to preserve.
    const LengthCase lengths[] = {
        { "8192", &english, 8192 },
        { "128,000", &english, 128000 },
        { "5000000000", &english, 5000000000LL },
        { "1.000.000", &german, 1000000 },
        { "abc", &english, std::nullopt },
        { "", &english, std::nullopt },
        { "-5", &english, std::nullopt },
        { "12.5", &english, std::nullopt },
    };
    // Follows the value the model should hold. After the German row it is 1000000, and the four
    // refused texts "abc", "", "-5" and "12.5" must all leave it there.
    qint64 last = 0;
    model.instance.contextLength.reset();
    for (const LengthCase& c : lengths) {
        const bool accepted = model.setContextLengthText(QString::fromUtf8(c.text), *c.locale);
        EXPECT_EQ(accepted, c.stored.has_value()) << c.text;
        if (c.stored)
            last = *c.stored;
        EXPECT_EQ(model.instance.contextLength.value_or(0), last) << c.text;
    }
}

TEST_F(ProviderEditorTest, BaseURLWarnings)
{
    struct Case {
        const char* url;
        Warning expected;
    };
    const Case cases[] = {
        { "", Warning::None },
        { "https://api.example.com/v1", Warning::None },
        { "http://127.0.0.1:8080/v1", Warning::None },
        { "http://localhost:11434/v1", Warning::None },
        { "http://[::1]:8000/v1", Warning::None },
        { "http://192.168.1.20:8000/v1", Warning::Unencrypted },
        { "http://llm.lan/v1", Warning::Unencrypted },
        { "api.example.com/v1", Warning::NotAnAddress },
        { "ftp://example.com", Warning::NotAnAddress },
        { "https://", Warning::NotAnAddress },
    };
    for (const Case& c : cases)
        EXPECT_EQ(ProviderEditorModel::baseURLWarning(QString::fromUtf8(c.url)), c.expected) << c.url;

    ProviderEditorView view(edited(), {}, nullptr, store.get());
    view.baseURLField()->setText(QStringLiteral("http://10.0.0.2/v1"));
    // setText does not emit textEdited, which Qt reserves for the user's own edits, so the test
    // emits it to set off the check.
    Q_EMIT view.baseURLField()->textEdited(view.baseURLField()->text());
    // The view is never shown here, so isVisible would be false for every child. isVisibleTo tells
    // whether the label would show if the view did.
    EXPECT_TRUE(view.baseURLWarning()->isVisibleTo(&view));
    // The warning is advice: an unencrypted address can still be saved.
    EXPECT_TRUE(view.saveButton()->isEnabled());
}

// Each field is announced by the label the user sees beside it, never by its group's title
// ("Connection"); the test's result, still empty, by the button that makes it.
TEST_F(ProviderEditorTest, ScreenReadersHearEachFieldByItsVisibleLabel)
{
    ProviderEditorView editor(edited(), {}, nullptr, store.get());
    editor.show();
    struct Case {
        const char* what;
        QWidget* widget;
        QString name;
    };
    // Names that are translated are looked up through the localizer, so the comparison holds in
    // whichever language the test runs. "API Token" is expected as it stands.
    const Case cases[] = {
        { "the base URL", editor.baseURLField(), foundation::L(QStringLiteral("Base URL（可选）")) },
        { "the model id", editor.modelIdField(), foundation::L(QStringLiteral("模型调用名")) },
        { "the token", editor.tokenField(), QStringLiteral("API Token") },
        { "the test's result before a test", editor.testResult(),
            foundation::L(QStringLiteral("test_connection")) },
    };
    for (const Case& c : cases) {
        // The query returns null for a widget without an accessible interface, hence the assertion
        // before the name is read.
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(c.widget);
        ASSERT_TRUE(accessible) << c.what;
        EXPECT_EQ(accessible->text(QAccessible::Name).toStdString(), c.name.toStdString()) << c.what;
    }
}

TEST_F(ProviderEditorTest, ARefusedTokenKeepsTheSheetOpenAndTheEarlierToken)
{
    // A false result means that no error came back. The token is stored through the same store the
    // view uses, so the field can show it as soon as the sheet opens.
    ASSERT_FALSE(::velmora::test::awaitTask(store->storeToken(QStringLiteral("old"), QStringLiteral("I1"))));
    QList<CustomModelInstance> saved;
    ProviderEditorView view(
        edited(), [&](const CustomModelInstance& i) { saved.append(i); }, nullptr, store.get());
    view.show();
    EXPECT_EQ(view.tokenField()->text(), QStringLiteral("old"));
    EXPECT_EQ(view.tokenField()->echoMode(), QLineEdit::Password);
    typeToken(view, QStringLiteral("new"));

    // Fails writes alone: the loads further down must still work, to show that the earlier token
    // survived.
    keychain->setWriteFailure(security::KeychainStatus::NotAvailable);
    QSignalSpy accepted(&view, &QDialog::accepted);
    view.saveButton()->click();
    // Save returns before the keychain has answered. Looking at the sheet before saving() falls
    // back to false would find it open whatever the outcome.
    ASSERT_TRUE(waitFor([&] { return !view.model().saving(); }));
    EXPECT_TRUE(view.isVisible());
    EXPECT_EQ(accepted.count(), 0);
    EXPECT_TRUE(view.saveError()->isVisibleTo(&view));
    // Both places are asked because they could differ: a store that kept the refused token in its
    // cache would report "new" while the keychain still held "old".
    EXPECT_EQ(test::awaitTask(store->loadToken(QStringLiteral("I1"))).token, QStringLiteral("old"));
    EXPECT_EQ(keychain->storedValue(modelaccess::ProviderStore::tokenQuery(QStringLiteral("I1"))),
        QByteArray("old"));

    keychain->setWriteFailure(std::nullopt);
    // A push button in a dialog can become the default button when it gets the focus, and Return
    // would then press it. Focusing the test button first makes sure that it does not keep that
    // role once the focus moves on.
    view.testButton()->setFocus();
    view.modelIdField()->setFocus();
    QTest::keyClick(view.modelIdField(), Qt::Key_Return); // Return saves, whichever button had the focus
    ASSERT_TRUE(waitFor([&] { return accepted.count() == 1; }));
    EXPECT_EQ(test::awaitTask(store->loadToken(QStringLiteral("I1"))).token, QStringLiteral("new"));
    // The first Save handed the instance over although its token was refused, and the second hands
    // it over again, which makes two. The assertion also guards the index below.
    ASSERT_EQ(saved.size(), 2) << "each Save hands the instance over; the upsert is idempotent";
    EXPECT_EQ(saved[1].provider, QStringLiteral("openai"));
}

// The token is read off the UI thread, and a token that is unknown when Save is pressed (still being
// read, or unreadable) is never replaced by the empty field: only a token the user typed replaces it.
TEST_F(ProviderEditorTest, SaveKeepsAStoredTokenTheEditorCouldNotRead)
{
    // When the keychain is allowed to answer the read: before the user does anything, between
    // typing and Save, or after Save was pressed.
    enum class Answer { AtOnce, AfterTyping, AfterSave };
    struct Case {
        const char* what;
        const char* stored; // in the keychain before the editor opens; nullptr: none
        bool readFails; // the unlock prompt is dismissed
        Answer answer;
        const char* typed; // nullptr: the user leaves the field alone
        TokenState stateAtSave;
        const char* fieldAtSave;
        const char* storedAfterSave; // nullptr: none
    };
    // The typed text goes in at the end of what the field holds, so "x" after a loaded "sk-old"
    // gives "sk-oldx", while after a failed or pending read the field is empty and "sk-new" stands
    // alone. In the rows where nothing is typed, the stored token must come out as it went in,
    // even when the field is empty at Save.
    const Case cases[] = {
        { "found", "sk-old", false, Answer::AtOnce, nullptr, TokenState::Loaded, "sk-old", "sk-old" },
        { "nothing stored", nullptr, false, Answer::AtOnce, nullptr, TokenState::Loaded, "", nullptr },
        { "found, replaced", "sk-old", false, Answer::AtOnce, "x", TokenState::Loaded, "sk-oldx", "sk-oldx" },
        { "unreadable, untouched", "sk-old", true, Answer::AtOnce, nullptr, TokenState::Failed, "",
            "sk-old" },
        { "unreadable, typed", "sk-old", true, Answer::AtOnce, "sk-new", TokenState::Failed, "sk-new",
            "sk-new" },
        { "answer after typing", "sk-old", false, Answer::AfterTyping, "sk-new", TokenState::Loaded, "sk-new",
            "sk-new" },
        { "failure after typing", "sk-old", true, Answer::AfterTyping, "sk-new", TokenState::Failed, "sk-new",
            "sk-new" },
        { "saved while reading", "sk-old", false, Answer::AfterSave, nullptr, TokenState::Pending, "",
            "sk-old" },
        { "typed while reading", "sk-old", false, Answer::AfterSave, "sk-new", TokenState::Pending, "sk-new",
            "sk-new" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one keychain, so the value left by the case before is removed first.
        // Otherwise "nothing stored" would find a token.
        keychain->setStoredValue(modelaccess::ProviderStore::tokenQuery(QStringLiteral("I1")), std::nullopt);
        if (c.stored)
            keychain->setStoredValue(
                modelaccess::ProviderStore::tokenQuery(QStringLiteral("I1")), QByteArray(c.stored));
        prompting->setReadFailure(
            c.readFails ? std::optional(security::KeychainStatus::InteractionNotAllowed) : std::nullopt);
        // Must be set before the view is shown, because showing it starts the read. With the gate
        // closed the read stays pending until the test opens it.
        prompting->setOpen(c.answer == Answer::AtOnce);
        modelaccess::ProviderStore fresh(prompting); // has not read the token yet, as after a start
        QList<CustomModelInstance> saved;
        ProviderEditorView view(
            edited(), [&](const CustomModelInstance& i) { saved.append(i); }, nullptr, &fresh);
        view.show();
        ProviderEditorModel& model = view.model();
        // Either the read has ended or it is known to be held at the gate. Without this wait the
        // typing below could come before the read in one run and after it in another.
        if (c.answer == Answer::AtOnce)
            ASSERT_TRUE(waitFor([&] { return model.tokenState() != TokenState::Pending; }));
        else
            ASSERT_TRUE(waitFor([&] { return prompting->waiting(); }))
                << "the read runs while the sheet is up";

        if (c.typed)
            QTest::keyClicks(view.tokenField(), QString::fromLatin1(c.typed));
        if (c.answer == Answer::AfterTyping) {
            prompting->setOpen(true);
            ASSERT_TRUE(waitFor([&] { return model.tokenState() != TokenState::Pending; }));
        }
        // Showing the sheet again reads nothing and keeps what the field holds.
        view.hide();
        view.show();

        // Typing does not change the state: it says how the read ended, not whether the field has
        // text. "unreadable, typed" is therefore still Failed at Save.
        EXPECT_EQ(model.tokenState(), c.stateAtSave);
        EXPECT_EQ(view.tokenField()->text().toStdString(), c.fieldAtSave);
        EXPECT_EQ(view.tokenNotice()->isVisible(), c.stateAtSave == TokenState::Failed);
        if (c.stateAtSave == TokenState::Failed) {
            const QString reason = foundation::L(QStringLiteral("keyring_locked"));
            EXPECT_TRUE(view.tokenNotice()->text().contains(reason))
                << view.tokenNotice()->text().toStdString();
            // The notice is a separate label, which a screen reader on the token field would not
            // announce. The reason has to be in the field's own description too.
            QAccessibleInterface* field = QAccessible::queryAccessibleInterface(view.tokenField());
            ASSERT_TRUE(field);
            EXPECT_TRUE(field->text(QAccessible::Description).contains(reason)) << "heard with the field";
        }
        view.saveButton()->click();
        // A token typed while the read waits is written behind it, on the keychain's one worker.
        prompting->setOpen(true);
        // A closed sheet is the sign that the save succeeded, since a failed one leaves it open
        // with an error. The error text is printed to explain a timeout.
        EXPECT_TRUE(waitFor([&] { return !view.isVisible(); })) << view.saveError()->text().toStdString();
        EXPECT_EQ(saved.size(), 1) << "the instance is saved in every case";
        EXPECT_EQ(
            storedToken(), c.storedAfterSave ? std::optional(QByteArray(c.storedAfterSave)) : std::nullopt);

        // A read still running ends before its store goes, so that the next case starts clean.
        ASSERT_TRUE(waitFor([&] {
            // The status turns from Pending once the read has been answered, even if the sheet
            // that asked for it has closed.
            return fresh.cachedToken(QStringLiteral("I1")).status
                != modelaccess::TokenLookup::Status::Pending;
        }));
        EXPECT_EQ(
            storedToken(), c.storedAfterSave ? std::optional(QByteArray(c.storedAfterSave)) : std::nullopt)
            << "a late answer changes nothing stored";
    }
}

// An empty key field stores nothing: a new instance for a server that needs no key is added without a
// keychain call, and emptying the field of an instance that had a token takes that token away.
// The sheet says the keyring's state with what the user can do about it, in either language: under the
// token field when the stored token cannot be read, and in the save's error when the typed one cannot
// be stored. Once the keyring gives the token (its service changed hands), the notice goes.
TEST_F(ProviderEditorTest, TheSheetSaysWhatToDoAboutTheKeyringAndForgetsItOnceTheKeyringAnswers)
{
    struct Case {
        std::int32_t status;
        const char* language;
        const char* notice;
        const char* saveError;
    };
    // Texts are compared in full, so a changed translation has to be changed here as well. The two
    // statuses differ in the advice they give: start a keyring service, or unlock the keyring.
    const Case cases[] = {
        { security::KeychainStatus::NotAvailable, "en",
            "The token cannot be read from the keyring: no keyring service is running. Start a keyring "
            "service, then try again. Saving keeps the stored token unless you type a new one.",
            "Your other changes are saved, but the token could not be stored, since no keyring service is "
            "running. Any token stored before stays. Start a keyring service, then try again." },
        { security::KeychainStatus::NotAvailable, "zh-Hans",
            "无法从密钥环读取 Token：没有正在运行的密钥环服务。请启动密钥环服务后重试。除非你输入新的 "
            "Token，保存时会"
            "保留已存储的 Token。",
            "其他更改已保存，但无法保存 Token，因为没有正在运行的密钥环服务。之前存储的 Token "
            "保持不变。请启动密钥环服"
            "务后重试。" },
        { security::KeychainStatus::InteractionNotAllowed, "en",
            "The token cannot be read from the keyring: the keyring is locked. Unlock the keyring, then try "
            "again. Saving keeps the stored token unless you type a new one.",
            "Your other changes are saved, but the token could not be stored, since the keyring is locked. "
            "Any token stored before stays. Unlock the keyring, then try again." },
        { security::KeychainStatus::InteractionNotAllowed, "zh-Hans",
            "无法从密钥环读取 Token：密钥环已锁定。请解锁密钥环后重试。除非你输入新的 "
            "Token，保存时会保留已存储的 "
            "Token。",
            "其他更改已保存，但无法保存 Token，因为密钥环已锁定。之前存储的 Token "
            "保持不变。请解锁密钥环后重试。" },
    };
    // Stored once for all four cases. Every save below fails, so "sk-old" is still there when the
    // next case begins.
    keychain->setStoredValue(
        modelaccess::ProviderStore::tokenQuery(QStringLiteral("I1")), QByteArray("sk-old"));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.language) + ": " + c.notice);
        // Set before the view is made, so that its texts are built in the language of the case.
        foundation::Localizer::shared().setPreferredLanguagesForTesting({ QString::fromLatin1(c.language) });
        // Fails reads and writes alike: the read brings up the notice under the field, the write
        // brings up the save's error.
        keychain->setFailure(c.status);
        modelaccess::ProviderStore fresh(keychain); // has not read the token yet, as after a start
        fresh.upsert(edited());
        ProviderEditorView view(
            edited(), [](const CustomModelInstance&) {}, nullptr, &fresh);
        view.show();
        ASSERT_TRUE(waitFor([&] { return view.model().tokenState() == TokenState::Failed; }));
        EXPECT_TRUE(view.tokenNotice()->isVisibleTo(&view));
        EXPECT_EQ(view.tokenNotice()->text().toStdString(), c.notice);

        typeToken(view, QStringLiteral("sk-new"));
        view.saveButton()->click();
        ASSERT_TRUE(waitFor([&] { return !view.model().saving(); }));
        EXPECT_EQ(view.saveError()->text().toStdString(), c.saveError);

        // The failure is lifted before the signal is sent. The signal makes the token be read
        // again, and that read has to find a working keychain.
        keychain->setFailure(std::nullopt);
        Q_EMIT security::SecretServiceOwner::shared().changed();
        ASSERT_TRUE(waitFor([&] { return view.model().tokenState() == TokenState::Loaded; }))
            << "the sheet still says the token cannot be read";
        EXPECT_FALSE(view.tokenNotice()->isVisibleTo(&view));
        // The new read finds "sk-old", yet it changes only the state and the notice. Text the user
        // typed is not overwritten.
        EXPECT_EQ(view.tokenField()->text(), QStringLiteral("sk-new")) << "what the user typed stays";
    }
    // The localizer is shared by the whole process, so a language left set here would reach the
    // tests that follow.
    foundation::Localizer::shared().setPreferredLanguagesForTesting({});
}

// Compares the keychain's call counter before and after Save. Looking at the stored value alone
// would not tell a save that asked nothing from one that removed a token that was not there.
TEST_F(ProviderEditorTest, AnEmptyKeyStoresNothing)
{
    struct Case {
        const char* what;
        ProviderEditorModel::Origin origin;
        const char* stored; // nullptr: none
    };
    const Case cases[] = {
        { "a new instance", ProviderEditorModel::Origin::New, nullptr },
        { "an instance without a token", ProviderEditorModel::Origin::Existing, nullptr },
        { "an instance whose token is emptied", ProviderEditorModel::Origin::Existing, "sk-old" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        keychain->setStoredValue(modelaccess::ProviderStore::tokenQuery(QStringLiteral("I1")), std::nullopt);
        if (c.stored)
            keychain->setStoredValue(
                modelaccess::ProviderStore::tokenQuery(QStringLiteral("I1")), QByteArray(c.stored));
        modelaccess::ProviderStore fresh(keychain);
        QList<CustomModelInstance> saved;
        ProviderEditorView view(
            edited(), [&](const CustomModelInstance& i) { saved.append(i); }, nullptr, &fresh, c.origin);
        view.show();
        // Loaded also covers a read that found nothing, so this wait ends in the cases without a
        // token too.
        ASSERT_TRUE(waitFor([&] { return view.model().tokenState() == TokenState::Loaded; }));
        // Replaces the loaded token with an empty text. That edit by the user is what tells Save
        // to remove the token; a field that is empty because nothing was loaded does not.
        if (c.stored)
            typeToken(view, QString());
        // A read the sheet or the store started may still be on the keyring worker: it is not the save's.
        foundation::waitForWorkersForTesting();
        const int callsBefore = keychain->callCount();
        view.saveButton()->click();
        ASSERT_TRUE(waitFor([&] { return !view.isVisible(); })) << view.saveError()->text().toStdString();
        EXPECT_EQ(saved.size(), 1) << "the instance is saved";
        EXPECT_EQ(storedToken(), std::nullopt);
        // Both directions are checked: with a token to remove the counter must have risen, and
        // without one it must be exactly where it was.
        EXPECT_EQ(keychain->callCount() > callsBefore, c.stored != nullptr) << "only a token to remove asks";
    }
}

// The keyring may hold a Save behind its unlock prompt for as long as the user leaves it: Cancel stays
// usable and closes the sheet. A new instance is then not added, and a token the keyring takes after
// all is removed again, so that no key is left belonging to nothing.
TEST_F(ProviderEditorTest, CancelAbandonsASaveWaitingForTheKeyring)
{
    struct Case {
        const char* what;
        ProviderEditorModel::Origin origin;
        int savedAfter;
        const char* storedAfter;
        int keychainAnswers; // tokenLoaded once the gate opens: stored, then removed for a new instance
    };
    // For a new instance the held write goes through first and the removal follows, which makes 2
    // answers and leaves nothing stored or saved. For an existing instance the write is the only
    // answer, the token stays, and the instance itself has been saved despite Cancel.
    const Case cases[] = {
        { "a new instance", ProviderEditorModel::Origin::New, 0, nullptr, 2 },
        { "an existing instance", ProviderEditorModel::Origin::Existing, 1, "sk-new", 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        keychain->setStoredValue(modelaccess::ProviderStore::tokenQuery(QStringLiteral("I1")), std::nullopt);
        // The gate has to be open while the sheet loads its token. It closes again only before
        // Save, so that what waits there is the write and not the first read.
        prompting->setOpen(true);
        modelaccess::ProviderStore fresh(prompting);
        QList<CustomModelInstance> saved;
        // Made with new because the sheet deletes itself when it closes. After Cancel the raw
        // pointer must not be used; the QPointer below turns null and shows that the sheet is
        // gone.
        auto* view = new ProviderEditorView(
            edited(), [&](const CustomModelInstance& i) { saved.append(i); }, nullptr, &fresh, c.origin);
        view->setAttribute(Qt::WA_DeleteOnClose);
        const QPointer<ProviderEditorView> sheet(view);
        view->show();
        ASSERT_TRUE(waitFor([&] { return view->model().tokenState() == TokenState::Loaded; }));
        typeToken(*view, QStringLiteral("sk-new"));
        prompting->setOpen(false);
        view->saveButton()->click();
        // Cancel is pressed only once the write has reached the gate. Pressed earlier, it could
        // abandon a save that the keychain had not yet been asked for.
        ASSERT_TRUE(waitFor([&] { return prompting->waiting(); }));
        ASSERT_TRUE(view->model().saving());
        EXPECT_TRUE(view->cancelButton()->isEnabled()) << "Cancel is not held by the unlock prompt";
        EXPECT_FALSE(view->saveButton()->isEnabled());

        view->cancelButton()->click();
        ASSERT_TRUE(waitFor([&] { return sheet.isNull(); })) << "the sheet closes at once";
        // Attached while the gate is still closed, so it counts the answers to the held write and
        // what follows it, not the load from when the sheet opened.
        QSignalSpy answers(&fresh, &modelaccess::ProviderStore::tokenLoaded);
        prompting->setOpen(true);
        // Waits for the last expected answer. For a new instance the token is stored for a moment
        // after the first one, and a check made then would find "sk-new".
        ASSERT_TRUE(waitFor([&] { return answers.count() >= c.keychainAnswers; }));
        EXPECT_EQ(storedToken(), c.storedAfter ? std::optional(QByteArray(c.storedAfter)) : std::nullopt);
        EXPECT_EQ(saved.size(), c.savedAfter);
    }
}

// An unlock prompt may stay open for minutes: the sheet shows, takes keys and tells that the token
// is being read, and the field keeps its place in the tab order.
TEST_F(ProviderEditorTest, ASlowKeychainLeavesTheSheetResponsive)
{
    keychain->setStoredValue(
        modelaccess::ProviderStore::tokenQuery(QStringLiteral("I1")), QByteArray("sk-old"));
    prompting->setOpen(false);
    modelaccess::ProviderStore fresh(prompting);
    ProviderEditorView view(edited(), {}, nullptr, &fresh);
    view.show();
    ASSERT_TRUE(waitFor([&] { return prompting->waiting(); }));
    bool turned = false;
    // A zero timer fires on the next turn of the event loop. If the read blocked the UI thread,
    // the flag would never be set.
    QTimer::singleShot(0, &view, [&] { turned = true; });
    EXPECT_TRUE(waitFor([&] { return turned; })) << "the event loop runs while the keychain holds the read";
    EXPECT_TRUE(prompting->waiting());
    EXPECT_EQ(view.model().tokenState(), TokenState::Pending);
    EXPECT_EQ(
        view.tokenField()->placeholderText(), foundation::L(QStringLiteral("token_reading_placeholder")));
    EXPECT_TRUE(view.tokenField()->isEnabled());

    view.activateWindow();
    // Keyboard focus works only in an active window. Without this wait the hasFocus checks below
    // could fail for reasons that have nothing to do with the tab order.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    view.baseURLField()->setFocus();
    // Tab leads from the base URL to the token and on to the test button. A token field that was
    // disabled during the read would be skipped.
    QTest::keyClick(view.baseURLField(), Qt::Key_Tab);
    EXPECT_TRUE(view.tokenField()->hasFocus());
    QTest::keyClicks(view.tokenField(), QStringLiteral("sk-new"));
    QTest::keyClick(view.tokenField(), Qt::Key_Tab);
    EXPECT_TRUE(view.testButton()->hasFocus());

    prompting->setOpen(true);
    ASSERT_TRUE(waitFor([&] { return view.model().tokenState() == TokenState::Loaded; }));
    EXPECT_EQ(view.tokenField()->text(), QStringLiteral("sk-new")) << "the late answer keeps what was typed";
    EXPECT_TRUE(view.tokenField()->placeholderText().isEmpty());
    EXPECT_FALSE(view.tokenNotice()->isVisible());
}

TEST_F(ProviderEditorTest, ConnectionTestSucceedsAndFailsOn401)
{
    test::FakeChatCompletionsServer server;
    CustomModelInstance instance = edited();
    instance.baseURL = server.baseURL();
    ProviderEditorModel model(instance, *store, {});
    // Stands in for typing, so the test uses this token and does not depend on one in the
    // keychain.
    model.setToken(QStringLiteral("sk-test"));

    server.setScript(
        test::FakeChatCompletionsServer::json(200, test::FakeChatCompletionsServer::completion("hello")));
    model.testConnection();
    // The flag is already set when the call returns. Without that the wait below would end at once
    // and the result would be read too early.
    EXPECT_TRUE(model.testing());
    ASSERT_TRUE(waitFor([&] { return !model.testing(); }));
    EXPECT_TRUE(model.testSucceeded()) << model.testResultText().toStdString();
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests()[0].header("Authorization"), QByteArray("Bearer sk-test"));
    const QJsonObject body = QJsonDocument::fromJson(server.requests()[0].body).object();
    EXPECT_EQ(body.value("model").toString(), QStringLiteral("llama"));

    server.setScript(test::FakeChatCompletionsServer::json(401, R"({"error":{"message":"bad key"}})"));
    model.testConnection();
    // Checked before the event loop runs again, since once the 401 arrives there is a result line
    // again.
    EXPECT_FALSE(model.testResult()) << "a new test clears the last line";
    ASSERT_TRUE(waitFor([&] { return !model.testing(); }));
    EXPECT_FALSE(model.testSucceeded());
    EXPECT_TRUE(model.testResultText().startsWith(foundation::L(QStringLiteral("test_failed_prefix"))))
        << model.testResultText().toStdString();
    // A text longer than the prefix shows that a reason follows it, without tying the test to the
    // wording.
    EXPECT_GT(model.testResultText().size(), foundation::L(QStringLiteral("test_failed_prefix")).size());
}

// With the field untouched, the test sends the stored token, waiting for a slow keyring; a token that
// cannot be read fails the test with the reason, without a request the server would refuse.
TEST_F(ProviderEditorTest, TheConnectionTestUsesTheStoredTokenOnceItIsRead)
{
    struct Case {
        const char* what;
        std::optional<std::int32_t> readFailure;
    };
    const Case cases[] = {
        { "read after the click", std::nullopt },
        { "unreadable", security::KeychainStatus::InteractionNotAllowed },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::FakeChatCompletionsServer server;
        server.setScript(
            test::FakeChatCompletionsServer::json(200, test::FakeChatCompletionsServer::completion("hi")));
        keychain->setStoredValue(
            modelaccess::ProviderStore::tokenQuery(QStringLiteral("I1")), QByteArray("sk-old"));
        // Closed before the store exists, so the model's read is still held when the connection
        // test is started.
        prompting->setOpen(false);
        prompting->setReadFailure(c.readFailure);
        modelaccess::ProviderStore fresh(prompting);
        CustomModelInstance instance = edited();
        instance.baseURL = server.baseURL();
        ProviderEditorModel model(instance, fresh, {});

        model.testConnection();
        // Both conditions together show the order: the test counts as running while it waits for
        // the token, before anything is sent.
        ASSERT_TRUE(waitFor([&] { return prompting->waiting(); }));
        EXPECT_TRUE(model.testing());
        prompting->setOpen(true);
        ASSERT_TRUE(waitFor([&] { return !model.testing(); }));
        if (c.readFailure) {
            EXPECT_FALSE(model.testSucceeded());
            // The reason comes from the model's own account of the failed read, not from an HTTP
            // error; the empty request list below confirms that the server was never asked.
            EXPECT_EQ(model.testResultText(),
                foundation::L(QStringLiteral("test_failed_prefix")) + model.tokenFailureReason());
            EXPECT_TRUE(server.requests().empty());
        } else {
            EXPECT_TRUE(model.testSucceeded()) << model.testResultText().toStdString();
            ASSERT_EQ(server.requests().size(), 1);
            EXPECT_EQ(server.requests()[0].header("Authorization"), QByteArray("Bearer sk-old"));
        }
    }
}

TEST_F(ProviderEditorTest, TheTestButtonShowsAnIndicatorWhileTheTestRuns)
{
    test::FakeHttpServer server;
    std::shared_ptr<test::FakeHttpServer::Responder> pending;
    server.setFallback([&](const test::FakeHttpServer::Request&,
                           std::shared_ptr<test::FakeHttpServer::Responder> responder) {
        // Keeping the responder keeps the request open. The sheet stays in its testing state until
        // the test answers, so its look can be checked without racing the reply.
        pending = std::move(responder); // answered by the test once it has looked at the sheet
    });
    CustomModelInstance instance = edited();
    instance.baseURL = server.url(QStringLiteral("/v1")).toString();
    ProviderEditorView view(instance, {}, nullptr, store.get());
    view.show();
    QPushButton* button = view.testButton();
    widgets::ProgressIndicator* indicator = view.testProgress();
    const QString idleText = foundation::L(QStringLiteral("test_connection"));
    EXPECT_EQ(button->text(), idleText);
    EXPECT_FALSE(indicator->isVisible());
    // Taken while the text is still there. The running button has no text and would shrink if its
    // width were not held.
    const int idleWidth = button->width();

    button->click();
    ASSERT_TRUE(waitFor([&] { return pending && pending->connected(); }));
    EXPECT_TRUE(indicator->isVisible()) << "the indicator stands in for the text";
    EXPECT_TRUE(indicator->isAnimating());
    EXPECT_TRUE(button->text().isEmpty());
    EXPECT_FALSE(button->isEnabled());
    // With the text gone the button would have no name for a screen reader, so an explicit one
    // takes its place while the test runs. It is cleared afterwards, because an accessible name
    // left set would hide the button's text.
    EXPECT_EQ(button->accessibleName(), foundation::L(QStringLiteral("test_connection_running")));
    EXPECT_EQ(button->width(), idleWidth) << "the row does not move";
    EXPECT_TRUE(button->rect().contains(indicator->geometry()));
    EXPECT_FALSE(view.testResult()->isVisible());

    const QByteArray body = test::FakeChatCompletionsServer::completion(QStringLiteral("hi"));
    // The length is announced with the headers, so the client can tell that the body is complete.
    pending->head(200,
        { { "Content-Type", "application/json" }, { "Content-Length", QByteArray::number(body.size()) } });
    pending->write(body);
    pending->end();
    ASSERT_TRUE(waitFor([&] { return view.testResult()->isVisible(); }));
    EXPECT_FALSE(indicator->isVisible());
    EXPECT_FALSE(indicator->isAnimating()) << "a hidden indicator stops turning";
    EXPECT_EQ(button->text(), idleText);
    EXPECT_TRUE(button->accessibleName().isEmpty()) << "the text names the button again";
    EXPECT_TRUE(button->isEnabled());
    EXPECT_TRUE(view.testResult()->text().startsWith(foundation::L(QStringLiteral("test_success"))));
}

namespace {

TEST_F(ProviderEditorTest, ClosingTheEditorMidTestEndsItsRequest)
{
    test::FakeHttpServer server;
    std::shared_ptr<test::FakeHttpServer::Responder> pending;
    server.setFallback([&](const test::FakeHttpServer::Request&,
                           std::shared_ptr<test::FakeHttpServer::Responder> responder) {
        pending = std::move(responder); // an endpoint that never answers
    });
    CustomModelInstance instance = edited();
    instance.baseURL = server.url(QStringLiteral("/v1")).toString();
    // Held by a unique_ptr so that the test can destroy the model at a chosen moment, while its
    // request is still open.
    auto model = std::make_unique<ProviderEditorModel>(instance, *store, nullptr);
    model->setToken(QStringLiteral("sk-test"));
    model->testConnection();
    ASSERT_TRUE(waitFor([&] { return pending && pending->connected(); }));
    model.reset(); // the sheet closed while the test waited
    // The test still holds the responder, so the server's side of the connection can be asked
    // after the model is gone. It closes only because destroying the model ended the request.
    EXPECT_TRUE(waitFor([&] { return !pending->connected(); })) << "the request is not left running";

    // The same through the sheet, whose slots must not run while it is torn down.
    pending.reset();
    // The responder from the first half was let go above. If it were kept, the wait below would be
    // looking at the old connection instead of the new request.
    auto view = std::make_unique<ProviderEditorView>(instance, nullptr, nullptr, store.get());
    view->testButton()->click();
    ASSERT_TRUE(waitFor([&] { return pending && pending->connected(); }));
    view.reset();
    EXPECT_TRUE(waitFor([&] { return !pending->connected(); }));
}

} // namespace
