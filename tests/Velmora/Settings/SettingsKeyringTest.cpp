/*
 * Runs the provider sheet and the providers page against a real Secret Service keyring and checks
 * the outcome from outside the program. Tokens are typed and saved through the widgets, then
 * looked up with the keyring's command line tool, so a mistake in the store cannot hide itself.
 * Each test needs a keyring session and builds its own store on it.
 */
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Security/SecretServiceKeychain.h"
#include "Velmora/ModelAccess/ProviderStore.h"
#include "Velmora/Settings/ProviderEditorView.h"
#include "Velmora/Settings/ProvidersSettingsModel.h"
#include "Velmora/Settings/ProvidersSettingsView.h"
#include "tests/Velmora/Settings/SettingsFixture.h"
#include "tests/fakes/KeyringSession.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::settings;
using modelaccess::CustomModelInstance;

namespace {

using SettingsWithTheKeyring = test::SettingsFixture;

} // namespace

TEST_F(SettingsWithTheKeyring, AnEditorSaveStoresTheTokenInTheKeyringOnly)
{
    VELMORA_REQUIRE_KEYRING(keyring);
    // The fixture's own store works on the in-memory keychain, so the test needs this second one
    // to reach the keyring.
    modelaccess::ProviderStore real(std::make_shared<security::SecretServiceKeychain>());
    CustomModelInstance edited;
    edited.id = QStringLiteral("I1");
    edited.name = QStringLiteral("Box");
    edited.modelId = QStringLiteral("llama");
    // The instance is stored by the callback, while the token goes through the store passed last.
    ProviderEditorView view(
        edited, [&](const CustomModelInstance& i) { real.upsert(i); }, nullptr, &real);
    view.show();
    typeToken(view, QStringLiteral("sk-test"));
    ASSERT_NO_FATAL_FAILURE(saveAwaitingKeyring(view));
    EXPECT_FALSE(view.isVisible()) << view.saveError()->text().toStdString();
    EXPECT_FALSE(view.saveError()->isVisibleTo(&view)) << view.saveError()->text().toStdString();
    const auto found
        = keyring->secretTool({ "lookup", "service", "custom.providers.token.", "account", "I1" });
    EXPECT_EQ(found.output.trimmed(), QByteArray("sk-test"));
    // Writes pending defaults to disk first; otherwise the file read below could lack the
    // instance, and a missing token would prove nothing.
    foundation::UserDefaults::standard().flush();
    QFile defaults(foundation::UserDefaults::standard().filePath());
    ASSERT_TRUE(defaults.open(QIODevice::ReadOnly));
    const QByteArray text = defaults.readAll();
    EXPECT_TRUE(text.contains("custom.providers")) << "the instance is stored";
    EXPECT_FALSE(text.contains("sk-test"));
    // The account name is fixed, so the entry is cleared rather than left in the keyring.
    keyring->secretTool({ "clear", "service", "custom.providers.token.", "account", "I1" });
}

// Added on the page, the instance's token goes into the keyring with it; deleted, the token leaves
// the keyring with it.
TEST_F(SettingsWithTheKeyring, TheTokenComesAndGoesWithItsInstance)
{
    VELMORA_REQUIRE_KEYRING(keyring);
    modelaccess::ProviderStore real(std::make_shared<security::SecretServiceKeychain>());
    ProvidersSettingsView page(real, *manager, *client);
    page.addCustom();
    // Turns null once the sheet is deleted, so the wait after saving accepts either a deleted or a
    // hidden sheet.
    const QPointer<ProviderEditorView> sheet = page.editor();
    ASSERT_TRUE(sheet);
    typeToken(*sheet, QStringLiteral("sk-added"));
    ASSERT_NO_FATAL_FAILURE(saveAwaitingKeyring(*sheet));
    ASSERT_TRUE(waitFor([&] { return sheet.isNull() || !sheet->isVisible(); }));
    ASSERT_EQ(real.providers().size(), 1);
    // Copied before the deletion, because the lookup afterwards still needs it when the instance
    // is gone.
    const QString id = real.providers().at(0).id;
    const auto lookup = [&] {
        return keyring->secretTool({ "lookup", "service", "custom.providers.token.", "account", id });
    };
    EXPECT_EQ(lookup().output, QByteArray("sk-added"));

    ASSERT_TRUE(page.deleteButton(id));
    page.deleteButton(id)->click();
    // The click returns before the keyring has answered; the list and the keyring are settled only
    // when removing() is false.
    ASSERT_TRUE(waitFor([&] { return !page.model().removing(); }));
    EXPECT_TRUE(real.providers().isEmpty()) << page.errorLabel()->text().toStdString();
    // A lookup that finds no entry prints nothing.
    EXPECT_TRUE(lookup().output.isEmpty()) << "the token is gone from the keyring";
}
