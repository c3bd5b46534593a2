#include "Platform/Foundation/Localizer.h"
#include "Platform/Security/SecretServiceKeychain.h"
#include "Velmora/Settings/ProviderEditorView.h"
#include "Velmora/Settings/ProvidersSettingsModel.h"
#include "Velmora/Settings/ProvidersSettingsView.h"
#include "tests/Velmora/Settings/SettingsFixture.h"
#include "tests/fakes/OnBrokenSecretService.h"

#include <QLabel>

using namespace velmora;
using namespace velmora::settings;
using modelaccess::CustomModelInstance;

namespace {

// A desktop whose keyring daemon holds the Secret Service's name but never answers: every call waits
// out the D-Bus time-out (the program's own, not one made short for the test).
using SettingsSilentKeyringTest
    = test::OnBrokenSecretService<test::SettingsFixture, test::BrokenSecretService::Answer::Never>;

// The page asks for the listed instance's token as it opens, and the new instance's token is saved
// behind that read, on the same worker: the sheet still says why it could not store the token within
// half a minute, not after one time-out per call (and per step of each call) in a row.
TEST_F(SettingsSilentKeyringTest, TheAddSheetSaysTheKeyringDidNotAnswerWithinHalfAMinute)
{
    modelaccess::ProviderStore secrets(std::make_shared<security::SecretServiceKeychain>());
    CustomModelInstance listed;
    listed.id = CustomModelInstance::newId();
    listed.name = QStringLiteral("Listed");
    listed.modelId = QStringLiteral("llama");
    secrets.upsert(listed);
    ProvidersSettingsView page(secrets, *manager, *client);
    ASSERT_EQ(secrets.cachedToken(listed.id).status, modelaccess::TokenLookup::Status::Pending);

    page.addCustom();
    const QPointer<ProviderEditorView> sheet = page.editor();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(waitFor([&] { return sheet->isVisible(); }));
    typeToken(*sheet, QStringLiteral("sk-new"));
    sheet->saveButton()->click();
    ASSERT_TRUE(sheet->model().saving());
    ASSERT_TRUE(waitFor([&] { return !sheet->model().saving(); }, 30000))
        << "still saving half a minute after the click";
    ASSERT_TRUE(sheet->saveError()->isVisible());
    // "The instance was not added: ... since <why>. <what to do>"
    const QStringList around = foundation::LF(QStringLiteral("instance_not_added_format"),
        { QString(QChar(1)), foundation::L(QStringLiteral("keyring_advice_no_answer")) })
                                   .split(QChar(1));
    const QString said = sheet->saveError()->text();
    EXPECT_TRUE(said.startsWith(around.first()) && said.endsWith(around.last())) << said.toStdString();
    EXPECT_EQ(secrets.providers().size(), 1) << "not added";
}

} // namespace
