#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Security/SecretServiceKeychain.h"
#include "Velmora/Settings/ProviderEditorModel.h"
#include "Velmora/Settings/ProviderEditorView.h"
#include "Velmora/Settings/ProvidersSettingsModel.h"
#include "Velmora/Settings/ProvidersSettingsView.h"
#include "tests/Velmora/Settings/SettingsFixture.h"
#include "tests/fakes/OnOwnSessionBus.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

using namespace velmora;
using namespace velmora::settings;
using foundation::L;
using foundation::UserDefaults;
using modelaccess::CustomModelInstance;

namespace {

// The providers page on a desktop whose session bus has no Secret Service: nothing on the bus owns
// "org.freedesktop.secrets" and nothing starts it.
class SettingsWithoutSecretServiceTest : public test::OnOwnSessionBus<test::SettingsFixture> {
protected:
    modelaccess::ProviderStore secrets { std::make_shared<security::SecretServiceKeychain>() };
};

// A new instance is added with its token or not at all: it would otherwise stay, without a token it
// could ever get, and the sheet would promise to keep a stored token it never had.
TEST_F(SettingsWithoutSecretServiceTest, ANewInstanceWhoseTokenCannotBeStoredIsNotAdded)
{
    ProvidersSettingsView page(secrets, *manager, *client);
    page.addCustom();
    const QPointer<ProviderEditorView> sheet = page.editor();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(waitFor([&] { return sheet->isVisible(); }));
    EXPECT_FALSE(sheet->tokenNotice()->isVisible()) << sheet->tokenNotice()->text().toStdString();
    typeToken(*sheet, QStringLiteral("sk-new"));

    ASSERT_NO_FATAL_FAILURE(saveAwaitingKeyring(*sheet));
    EXPECT_TRUE(sheet->isVisible()) << "open, with the reason";
    EXPECT_TRUE(sheet->saveError()->isVisible());
    EXPECT_EQ(sheet->saveError()->text(),
        foundation::LF(QStringLiteral("instance_not_added_format"),
            { L(QStringLiteral("keyring_not_running")), L(QStringLiteral("keyring_advice_not_running")) }));
    EXPECT_TRUE(secrets.providers().isEmpty());

    sheet->cancelButton()->click();
    ASSERT_TRUE(waitFor([&] { return sheet.isNull(); }));
    EXPECT_TRUE(secrets.providers().isEmpty());
    EXPECT_FALSE(UserDefaults::standard().hasStoredValue(QStringLiteral("custom.providers")))
        << "nothing left behind";
}

// A local server that needs no key: its instance is added on a desktop without a keyring, since there
// is no key to keep.
TEST_F(SettingsWithoutSecretServiceTest, ANewInstanceWithoutAKeyIsAdded)
{
    ProvidersSettingsView page(secrets, *manager, *client);
    page.addCustom();
    const QPointer<ProviderEditorView> sheet = page.editor();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(waitFor([&] { return sheet->isVisible(); }));
    sheet->saveButton()->click();
    ASSERT_TRUE(waitFor([&] { return sheet.isNull() || !sheet->isVisible(); }))
        << sheet->saveError()->text().toStdString();
    ASSERT_EQ(secrets.providers().size(), 1);
    EXPECT_FALSE(page.errorLabel()->isVisibleTo(&page));
    // Its record says it has no key, so it is used and deleted without a keyring; without a token it
    // cannot be made the default.
    EXPECT_EQ(secrets.providers().at(0).tokenStored, false);
    EXPECT_FALSE(page.model().canMakeDefault(secrets.providers().at(0).id));
}

// Without a keyring service there is no token the user could unlock or remove: the instance goes,
// and with it any clear-text token an earlier version kept in the settings.
TEST_F(SettingsWithoutSecretServiceTest, DeletingAnInstanceNeedsNoKeyringService)
{
    CustomModelInstance box;
    box.id = CustomModelInstance::newId();
    box.name = QStringLiteral("Box");
    box.modelId = QStringLiteral("llama");
    box.provider = QStringLiteral("openai");
    secrets.upsert(box);
    const QString legacyKey = QStringLiteral("custom.providers.token.") + box.id;
    UserDefaults::standard().set(legacyKey, QStringLiteral("sk-legacy"));
    ProvidersSettingsView page(secrets, *manager, *client);
    ASSERT_TRUE(page.deleteButton(box.id));

    page.deleteButton(box.id)->click();
    EXPECT_TRUE(page.model().isRemoving(box.id)) << "the click came back before the keyring answered";
    EXPECT_TRUE(page.removalStatus()->isVisibleTo(&page));
    ASSERT_TRUE(waitFor([&] { return !page.model().removing(); }));
    EXPECT_TRUE(secrets.providers().isEmpty()) << page.errorLabel()->text().toStdString();
    EXPECT_FALSE(page.errorLabel()->isVisibleTo(&page));
    EXPECT_FALSE(UserDefaults::standard().hasStoredValue(legacyKey));
}

// After a save the keyring refused, the sheet shows why the stored token cannot be read under the
// token field and why the new one was not stored above the buttons: both whole, the sheet growing
// to hold them rather than squeezing the form.
TEST_F(SettingsWithoutSecretServiceTest, AFailedSaveLeavesEveryLineOfTheSheetWhole)
{
    CustomModelInstance box;
    box.id = CustomModelInstance::newId();
    box.name = QStringLiteral("Box");
    box.modelId = QStringLiteral("llama");
    box.baseURL = QStringLiteral("http://192.168.1.5:8000/v1"); // with its warning line, too
    box.provider = QStringLiteral("openai");
    secrets.upsert(box);
    ProviderEditorView sheet(
        box, [&](const CustomModelInstance& edited) { secrets.upsert(edited); }, nullptr, &secrets);
    sheet.show();
    ASSERT_TRUE(
        waitFor([&] { return sheet.model().tokenState() == ProviderEditorModel::TokenState::Failed; }));
    typeToken(sheet, QStringLiteral("sk-new"));
    ASSERT_NO_FATAL_FAILURE(saveAwaitingKeyring(sheet));
    ASSERT_TRUE(sheet.saveError()->isVisible());
    ASSERT_TRUE(sheet.tokenNotice()->isVisible());
    QCoreApplication::processEvents();
    if (const QString dir = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR"); !dir.isEmpty())
        sheet.grab().save(dir + QStringLiteral("/editor-save-failed.png"));

    for (QLabel* label : sheet.findChildren<QLabel*>()) {
        if (!label->isVisible() || label->text().isEmpty())
            continue;
        SCOPED_TRACE(label->text().toStdString());
        const int needed
            = label->wordWrap() ? label->heightForWidth(label->width()) : label->sizeHint().height();
        EXPECT_GE(label->height(), needed) << "every line of it shows";
        // Nothing that holds it cuts it off.
        for (QWidget* holder = label->parentWidget(); holder; holder = holder->parentWidget()) {
            const QRect inHolder(label->mapTo(holder, QPoint(0, 0)), label->size());
            EXPECT_TRUE(holder->rect().contains(inHolder)) << holder->metaObject()->className();
        }
    }
}

} // namespace
