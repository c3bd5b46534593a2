#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Security/SecretServiceKeychain.h"
#include "Velmora/ModelAccess/ProviderStore.h"
#include "Velmora/Settings/ProviderEditorView.h"
#include "tests/fakes/KeyringSession.h"
#include "tests/support/TempHome.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::settings;
using modelaccess::CustomModelInstance;

TEST(SettingsWithTheKeyring, AnEditorSaveStoresTheTokenInTheKeyringOnly)
{
    VELMORA_REQUIRE_KEYRING(keyring);
    test::TempHome home;
    modelaccess::ProviderStore real(std::make_shared<security::SecretServiceKeychain>());
    CustomModelInstance edited;
    edited.id = QStringLiteral("I1");
    edited.name = QStringLiteral("Box");
    edited.modelId = QStringLiteral("llama");
    ProviderEditorView view(
        edited, [&](const CustomModelInstance& i) { real.upsert(i); }, nullptr, &real);
    view.show();
    view.tokenField()->setText(QStringLiteral("sk-test"));
    Q_EMIT view.tokenField()->textEdited(QStringLiteral("sk-test"));
    view.saveButton()->click();
    EXPECT_FALSE(view.saveError()->isVisibleTo(&view)) << view.saveError()->text().toStdString();
    const auto found
        = keyring->secretTool({ "lookup", "service", "custom.providers.token.", "account", "I1" });
    EXPECT_EQ(found.output.trimmed(), QByteArray("sk-test"));
    foundation::UserDefaults::standard().flush();
    QFile defaults(foundation::UserDefaults::standard().filePath());
    ASSERT_TRUE(defaults.open(QIODevice::ReadOnly));
    const QByteArray text = defaults.readAll();
    EXPECT_TRUE(text.contains("custom.providers")) << "the instance is stored";
    EXPECT_FALSE(text.contains("sk-test"));
    keyring->secretTool({ "clear", "service", "custom.providers.token.", "account", "I1" });
}
