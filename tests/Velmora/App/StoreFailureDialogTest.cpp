#include "Velmora/App/StoreFailureDialog.h"

#include "Platform/Foundation/Localizer.h"
#include "Velmora/Storage/Persistence.h"
#include "tests/support/OtherProgram.h"
#include "tests/support/TempHome.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

using namespace velmora;

namespace {

QString textOf(const QWidget& dialog)
{
    QStringList texts;
    for (const QLabel* label : dialog.findChildren<QLabel*>())
        texts << label->text();
    return texts.join(QLatin1Char('\n'));
}

QPushButton* buttonOf(const QWidget& dialog, const QString& text)
{
    for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
        if (button->text() == text && button->isVisible())
            return button;
    }
    return nullptr;
}

} // namespace

// Another program holds the data file as the program starts (the user's sqlite3 with exclusive
// locking): the report names that program and offers to try again. A try while it still holds the file
// leaves the report up, saying so; once it let go, a try closes the report and the program goes on with
// its store, everything the file held in it.
TEST(StoreFailureDialogTest, TryAgainOpensTheStoreOnceTheOtherProgramLetGo)
{
    test::TempHome home;
    foundation::Localizer::shared().setPreferredLanguagesForTesting({ "en" });
    storage::resetSharedPersistenceForTesting();
    {
        auto& view = storage::sharedPersistentContainer().viewContext();
        const auto bot = storage::GPTConversation::insert(view);
        bot.setName_(QStringLiteral("kept"));
        ASSERT_TRUE(view.save());
    }
    storage::resetSharedPersistenceForTesting();
    auto other = std::make_unique<test::OtherProgram>(
        storage::storeFilePath(), test::OtherProgram::Holds::Everything);
    ASSERT_TRUE(other->holds()) << other->error().toStdString();
    storage::setStoreOpenFailureHandler(app::reportStoreOpenFailure);

    // The user, from inside the report's own event loop.
    struct Seen {
        QString first;
        bool stayedUp = false;
        QString afterFirstTry;
    } seen;
    QTimer user;
    QObject::connect(&user, &QTimer::timeout, &user, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        user.stop();
        QPushButton* again = buttonOf(*dialog, QStringLiteral("Try Again"));
        seen.first = textOf(*dialog);
        if (!again) {
            dialog->reject();
            return;
        }
        again->click();
        seen.stayedUp = dialog->isVisible();
        seen.afterFirstTry = textOf(*dialog);
        other.reset();
        again->click();
    });
    user.start(10);
    auto& opened = storage::sharedPersistentContainer();
    storage::setStoreOpenFailureHandler({});
    foundation::Localizer::shared().setPreferredLanguagesForTesting({});

    EXPECT_TRUE(seen.first.contains(QStringLiteral("Another program is using Velmora's data file")))
        << seen.first.toStdString();
    EXPECT_TRUE(seen.first.contains(storage::storeFilePath())) << seen.first.toStdString();
    EXPECT_TRUE(seen.stayedUp) << "closed while the other program still held the file";
    EXPECT_TRUE(seen.afterFirstTry.contains(QStringLiteral("Another program is using Velmora's data file")))
        << seen.afterFirstTry.toStdString();
    const auto bots = storage::migrateConversationUUIDs(opened);
    ASSERT_EQ(bots.size(), 1u);
    EXPECT_EQ(bots[0].name(), QStringLiteral("kept"));
    storage::resetSharedPersistenceForTesting();
}
