/*
 * Checks that the application's updater is held once with its fixed release settings, and that
 * PlainStorage keeps texts in the user defaults.
 */
#include "Velmora/Storage/AppHolders.h"
#include "Velmora/Storage/TollwickHelper.h"
#include "tests/support/TempHome.h"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::storage;

TEST(TollwickHelper, HoldsOneUpdaterForTheApplicationsReleases)
{
    test::TempHome home;
    auto& updater = TollwickHelper::shared().updater();
    EXPECT_EQ(&updater, &TollwickHelper::shared().updater());
    EXPECT_EQ(updater.owner(), "Velmora");
    EXPECT_EQ(updater.repo(), "VelmoraApp");
    EXPECT_EQ(updater.releasePrefix(), "Velmora-linux-x86_64");
    EXPECT_EQ(updater.interval().count(), 86400);
    EXPECT_FALSE(updater.installation().isUpdatable()) << "a test binary is no installed application folder";
}

TEST(PlainStorage, KeepsTextsUnderThePrefixJoinedToTheKey)
{
    test::TempHome home;
    auto& defaults = foundation::UserDefaults::standard();
    PlainStorage storage(defaults, "pfx.");
    // A key never saved gives no value, not an empty text.
    EXPECT_EQ(storage.get("token"), std::nullopt);
    storage.save("token", "value");
    // Read past the storage to pin the stored name: "pfx." and "token" join with nothing added
    // between them.
    EXPECT_EQ(defaults.string("pfx.token"), "value");
    EXPECT_EQ(storage.get("token"), "value");
}
