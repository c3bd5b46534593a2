#include "Platform/Foundation/Localizer.h"
#include "Platform/Security/SecretServiceKeychain.h"
#include "Velmora/Settings/ProviderEditorView.h"
#include "Velmora/Settings/ProvidersSettingsModel.h"
#include "Velmora/Settings/ProvidersSettingsView.h"
#include "tests/Velmora/Settings/SettingsFixture.h"
#include "tests/fakes/OnBrokenSecretService.h"

#include <QDBusConnectionInterface>
#include <QLabel>
#include <QPushButton>

#include <optional>
#include <thread>

using namespace velmora;
using namespace velmora::settings;
using foundation::L;
using foundation::LF;
using modelaccess::CustomModelInstance;

namespace {

// A session bus on which something owns the Secret Service's name but does not answer as one: every
// call is refused as a method it does not have. The keyring is there and fails, which is not the
// same as no keyring at all.
class SettingsKeyringFailureTest : public test::OnBrokenSecretService<test::SettingsFixture,
                                       test::BrokenSecretService::Answer::WithAnError> {
protected:
    // The keychain's calls, made where the program makes them: off the main thread.
    template <typename F> static auto offTheMainThread(F call)
    {
        decltype(call()) result;
        std::thread([&] { result = call(); }).join();
        return result;
    }

    // An instance of a box on the network, added to `secrets`; `tokenStored`: whether its key is said
    // to be in the keyring (unsaid: as an instance stored before that was noted).
    static CustomModelInstance addBox(
        modelaccess::ProviderStore& secrets, std::optional<bool> tokenStored = std::nullopt)
    {
        CustomModelInstance box;
        box.id = CustomModelInstance::newId();
        box.name = QStringLiteral("Box");
        box.modelId = QStringLiteral("llama");
        box.provider = QStringLiteral("openai");
        box.tokenStored = tokenStored;
        secrets.upsert(box);
        return box;
    }
};

TEST_F(SettingsKeyringFailureTest, AKeyringThatFailsIsNotTakenAsNoKeyring)
{
    security::SecretServiceKeychain keychain;
    const security::KeychainQuery query { QStringLiteral("velmora.test"), QStringLiteral("acc"), {} };
    const security::KeychainResult results[] = {
        offTheMainThread([&] { return security::KeychainResult(keychain.read(query)); }),
        offTheMainThread([&] { return keychain.write(query, "secret"); }),
        offTheMainThread([&] { return keychain.remove(query); }),
    };
    for (const security::KeychainResult& result : results) {
        SCOPED_TRACE(result.describe().toStdString());
        EXPECT_EQ(result.status, security::KeychainStatus::Internal);
        EXPECT_FALSE(result.message.isEmpty()) << "the keyring's own reason is kept";
    }
}

// Deleting would leave the instance's key in the keyring, belonging to nothing: the deletion is
// refused, saying what the keyring said.
TEST_F(SettingsKeyringFailureTest, DeleteRefusesWithTheKeyringsReason)
{
    modelaccess::ProviderStore secrets(std::make_shared<security::SecretServiceKeychain>());
    const CustomModelInstance box = addBox(secrets);
    ProvidersSettingsView page(secrets, *manager, *client);

    page.deleteButton(box.id)->click();
    ASSERT_TRUE(waitFor([&] { return !page.model().removing(); }));
    EXPECT_EQ(secrets.providers().size(), 1) << "kept";
    ASSERT_TRUE(page.errorLabel()->isVisibleTo(&page));
    security::SecretServiceKeychain direct;
    const security::KeychainResult said
        = offTheMainThread([&] { return direct.remove(modelaccess::ProviderStore::tokenQuery(box.id)); });
    ASSERT_FALSE(said.message.isEmpty());
    if (const QString dir = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR"); !dir.isEmpty())
        page.grab().save(dir + QStringLiteral("/delete-refused.png"));
    // The keyring's state with its own words, then what the user can do about it.
    EXPECT_EQ(page.errorLabel()->text(),
        LF(QStringLiteral("instance_delete_failed_format"),
            { LF(QStringLiteral("keyring_error_format"), { said.message }),
                L(QStringLiteral("keyring_advice_error")) }));
}

// The keyring's words go into a sentence: whatever the service ends them with, the refusals of Delete
// and of the add sheet read as one line.
TEST_F(SettingsKeyringFailureTest, RefusalsReadAsOneSentence)
{
    modelaccess::ProviderStore secrets(std::make_shared<security::SecretServiceKeychain>());
    const CustomModelInstance box = addBox(secrets);
    ProvidersSettingsView page(secrets, *manager, *client);
    page.deleteButton(box.id)->click();
    ASSERT_TRUE(waitFor([&] { return !page.model().removing(); }));
    ASSERT_TRUE(page.errorLabel()->isVisibleTo(&page));

    page.addCustom();
    const QPointer<ProviderEditorView> sheet = page.editor();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(waitFor([&] { return sheet->isVisible(); }));
    typeToken(*sheet, QStringLiteral("sk-new"));
    ASSERT_NO_FATAL_FAILURE(saveAwaitingKeyring(*sheet));
    ASSERT_TRUE(sheet->saveError()->isVisible());

    for (const QString& said : { page.errorLabel()->text(), sheet->saveError()->text() }) {
        SCOPED_TRACE(said.toStdString());
        EXPECT_FALSE(said.contains(QLatin1Char('\n')));
        EXPECT_TRUE(said.contains(QStringLiteral("doesn't exist.")))
            << "the keyring's own words, then the full stop";
    }
}

// An instance saved without a key has none in the keyring: deleting it does not ask a keyring that
// fails, and the instance goes.
TEST_F(SettingsKeyringFailureTest, AnInstanceWithoutAKeyIsDeletedWithoutTheKeyring)
{
    modelaccess::ProviderStore secrets(std::make_shared<security::SecretServiceKeychain>());
    ProvidersSettingsView page(secrets, *manager, *client);
    page.addCustom();
    const QPointer<ProviderEditorView> sheet = page.editor();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(waitFor([&] { return sheet->isVisible(); }));
    sheet->saveButton()->click();
    ASSERT_TRUE(waitFor([&] { return sheet.isNull() || !sheet->isVisible(); }));
    ASSERT_EQ(secrets.providers().size(), 1);
    const QString id = secrets.providers().at(0).id;
    EXPECT_EQ(secrets.providers().at(0).tokenStored, false);

    ASSERT_TRUE(page.deleteButton(id));
    page.deleteButton(id)->click();
    ASSERT_TRUE(waitFor([&] { return !page.model().removing(); }));
    EXPECT_TRUE(secrets.providers().isEmpty()) << page.errorLabel()->text().toStdString();
    EXPECT_FALSE(page.errorLabel()->isVisibleTo(&page));
}

// One state, one wording, in either language: the token's notice in the instance's sheet, the refused
// deletion and the refused addition all say that the keyring answered with an error, with its own
// words; none of them takes the error for a keyring that did not answer.
TEST_F(SettingsKeyringFailureTest, EveryPlaceSaysTheKeyringAnsweredWithAnError)
{
    struct Case {
        const char* language;
        const char* state;
    };
    const Case cases[] = {
        { "en", "the keyring answered with an error: " },
        { "zh-Hans", "密钥环返回了错误：" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        foundation::Localizer::shared().setPreferredLanguagesForTesting({ QString::fromLatin1(c.language) });
        // The state, then the keyring's own words (each call meets another missing method).
        const QString said = QString::fromUtf8(c.state) + QStringLiteral("Method \"");
        modelaccess::ProviderStore secrets(std::make_shared<security::SecretServiceKeychain>());
        const CustomModelInstance box = addBox(secrets, true);
        ProvidersSettingsView page(secrets, *manager, *client);

        page.edit(box);
        QPointer<ProviderEditorView> sheet = page.editor();
        ASSERT_TRUE(sheet);
        ASSERT_TRUE(waitFor([&] { return sheet->tokenNotice()->isVisibleTo(sheet); }));
        EXPECT_TRUE(sheet->tokenNotice()->text().contains(said))
            << sheet->tokenNotice()->text().toStdString();
        sheet->cancelButton()->click();
        ASSERT_TRUE(waitFor([&] { return sheet.isNull(); }));

        page.deleteButton(box.id)->click();
        ASSERT_TRUE(waitFor([&] { return !page.model().removing(); }));
        EXPECT_TRUE(page.errorLabel()->text().contains(said)) << page.errorLabel()->text().toStdString();

        page.addCustom();
        sheet = page.editor();
        ASSERT_TRUE(sheet);
        typeToken(*sheet, QStringLiteral("sk-new"));
        ASSERT_NO_FATAL_FAILURE(saveAwaitingKeyring(*sheet));
        EXPECT_TRUE(sheet->saveError()->text().contains(said)) << sheet->saveError()->text().toStdString();
    }
    foundation::Localizer::shared().setPreferredLanguagesForTesting({});
}

} // namespace
