#include "Platform/Foundation/Localizer.h"
#include "Platform/Security/SecretServiceKeychain.h"
#include "Velmora/Settings/ProviderEditorView.h"
#include "Velmora/Settings/ProvidersSettingsModel.h"
#include "Velmora/Settings/ProvidersSettingsView.h"
#include "tests/Velmora/Settings/SettingsFixture.h"
#include "tests/fakes/KeyringSession.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

using namespace velmora;
using namespace velmora::settings;
using foundation::L;
using foundation::LF;
using modelaccess::CustomModelInstance;

namespace {

using SettingsLockedKeyringTest = test::SettingsFixture;

CustomModelInstance instance(const QString& name)
{
    CustomModelInstance made;
    made.id = CustomModelInstance::newId();
    made.name = name;
    made.modelId = name.toLower();
    made.provider = QStringLiteral("openai");
    return made;
}

// A locked keyring whose unlock cannot be asked for (here: no display for its prompt) stands for one
// whose unlock the user cancelled. A stored token stays, and so does its instance, saying why; an
// instance with no token stored goes; a new instance is not added without its token. This program
// locks its keyring for good, so it holds only this test.
TEST_F(SettingsLockedKeyringTest, ALockedKeyringKeepsOnlyWhatItHolds)
{
    VELMORA_REQUIRE_KEYRING(keyring);
    modelaccess::ProviderStore secrets(std::make_shared<security::SecretServiceKeychain>());
    const CustomModelInstance stored = instance(QStringLiteral("Stored"));
    const CustomModelInstance bare = instance(QStringLiteral("Bare"));
    secrets.upsert(stored);
    secrets.upsert(bare);
    ASSERT_FALSE(::velmora::test::awaitTask(secrets.storeToken(QStringLiteral("sk-stored"), stored.id)));
    ASSERT_TRUE(keyring->lockDefaultCollection());
    ProvidersSettingsView page(secrets, *manager, *client);

    page.deleteButton(stored.id)->click();
    // The click came back before the keyring answered: the page says what it waits for.
    EXPECT_TRUE(page.model().isRemoving(stored.id));
    EXPECT_TRUE(page.removalStatus()->isVisibleTo(&page));
    ASSERT_TRUE(waitFor([&] { return !page.model().removing(); }));
    EXPECT_FALSE(page.removalStatus()->isVisibleTo(&page));
    EXPECT_EQ(secrets.providers().size(), 2) << "its token is still in the keyring";
    EXPECT_TRUE(page.errorLabel()->isVisibleTo(&page));
    EXPECT_EQ(page.errorLabel()->text(), L(QStringLiteral("instance_delete_locked")));

    page.deleteButton(bare.id)->click();
    ASSERT_TRUE(waitFor([&] { return !page.model().removing(); }));
    ASSERT_EQ(secrets.providers().size(), 1) << page.errorLabel()->text().toStdString();
    EXPECT_EQ(secrets.providers().at(0).id, stored.id);
    EXPECT_FALSE(page.errorLabel()->isVisibleTo(&page)) << "nothing was stored, so nothing kept it";

    const QString locked = L(QStringLiteral("keyring_locked"));
    const QString unlock = L(QStringLiteral("keyring_advice_locked"));
    struct Case {
        const char* what;
        bool isNew;
        QString error;
        int instancesAfter;
    };
    const Case cases[] = {
        { "a new instance", true, LF(QStringLiteral("instance_not_added_format"), { locked, unlock }), 1 },
        { "the stored instance", false, LF(QStringLiteral("token_not_stored_format"), { locked, unlock }), 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.isNew)
            page.addCustom();
        else
            page.edit(stored);
        const QPointer<ProviderEditorView> sheet = page.editor();
        ASSERT_TRUE(sheet);
        typeToken(*sheet, QStringLiteral("sk-typed"));
        ASSERT_NO_FATAL_FAILURE(saveAwaitingKeyring(*sheet));
        EXPECT_TRUE(sheet->isVisible());
        EXPECT_EQ(sheet->saveError()->text().toStdString(), c.error.toStdString());
        EXPECT_EQ(secrets.providers().size(), c.instancesAfter);
        sheet->cancelButton()->click();
        ASSERT_TRUE(waitFor([&] { return sheet.isNull(); }));
        EXPECT_EQ(secrets.providers().size(), c.instancesAfter);
    }
}

} // namespace
