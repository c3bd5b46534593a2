#include "Velmora/Pickers/ModelPickerViewModel.h"

#include "Platform/Desktop/FakeScheduler.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Security/SecretServiceKeychain.h"
#include "tests/fakes/OnBrokenSecretService.h"
#include "tests/support/TempHome.h"

#include <QSet>
#include <QTest>

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::pickers;
using modelaccess::CustomModelInstance;
using modelaccess::ProviderStore;

namespace {

class PickerOverAKeyring : public ::testing::Test {
protected:
    test::TempHome home;
    desktop::FakeScheduler scheduler;
};

// A desktop on which something owns the Secret Service's name and answers every call at once with an
// error: a keyring that is there and broken.
using PickerKeyringFailureTest
    = test::OnBrokenSecretService<PickerOverAKeyring, test::BrokenSecretService::Answer::WithAnError>;

CustomModelInstance instance(const char* id, std::optional<bool> tokenStored)
{
    CustomModelInstance made;
    made.id = QString::fromLatin1(id);
    made.name = QString::fromLatin1(id);
    made.modelId = QStringLiteral("llama3");
    made.baseURL = QStringLiteral("http://127.0.0.1:9/v1");
    made.tokenStored = tokenStored;
    return made;
}

// The picker marks "not configured" only an instance known to have no token. Two instances whose
// tokens are stored in the broken keyring are in the same state, and are marked alike at every moment,
// whichever of their reads ends first: with nothing, since their tokens may well be there. So is an
// instance stored before its records said whether it had a token.
TEST_F(PickerKeyringFailureTest, InstancesWhoseTokensCannotBeReadAreMarkedAlikeAndNotAsNotConfigured)
{
    ProviderStore store(std::make_shared<security::SecretServiceKeychain>());
    store.setProviders({ instance("Stored A", true), instance("Stored B", true),
        instance("Unsaid", std::nullopt), instance("Without", false) });
    modelaccess::ModelSelectionManager catalogue(home.cacheHome() + QStringLiteral("/catalogue.json"));
    ModelPickerViewModel model(
        ModelPickerViewModel::Form::Quick, PickerConfig::defaultModel(), &catalogue, &store, &scheduler);
    const auto badge = [&](const char* id) {
        for (int row = 0; row < model.rowCount(); ++row) {
            const QModelIndex index = model.index(row);
            if (model.data(index, ModelPickerViewModel::ItemIdRole).toString() == QLatin1String(id))
                return model.data(index, ModelPickerViewModel::BadgeRole).toString();
        }
        ADD_FAILURE() << "no row for " << id;
        return QString();
    };
    const QString notConfigured = foundation::L(QStringLiteral("not_configured"));

    // What the rows say each time the picker repaints them, as the keyring's answers come in.
    QStringList unlike;
    const auto look = [&] {
        const QString a = badge("Stored A"), b = badge("Stored B"), unsaid = badge("Unsaid");
        if (a != b || b != unsaid)
            unlike << QStringLiteral("A \"%1\", B \"%2\", unsaid \"%3\"").arg(a, b, unsaid);
    };
    QObject::connect(&model, &QAbstractItemModel::dataChanged, &model, look);
    QSet<QString> answered;
    QObject::connect(&store, &ProviderStore::tokenLoaded, &model, [&](const QString& id) { answered << id; });
    look();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return answered.contains(QStringLiteral("Stored A"))
                && answered.contains(QStringLiteral("Stored B"))
                && answered.contains(QStringLiteral("Unsaid"));
        },
        20000))
        << "the keyring's answers never came";
    ASSERT_EQ(
        store.cachedToken(QStringLiteral("Stored A")).status, modelaccess::TokenLookup::Status::KeyringFailed)
        << "the keyring was to fail";
    look();

    EXPECT_TRUE(unlike.isEmpty()) << "marked unlike: " << unlike.join(QStringLiteral("; ")).toStdString();
    for (const char* id : { "Stored A", "Stored B", "Unsaid" })
        EXPECT_EQ(badge(id).toStdString(), "") << id << ": a token that cannot be read now is not missing";
    EXPECT_EQ(badge("Without"), notConfigured) << "the records know this one has no token";
}

} // namespace
