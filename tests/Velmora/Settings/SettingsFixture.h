#pragma once

#include "BetterAuth/BetterAuthClient.h"
#include "BetterAuth/TokenAuth.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Foundation/Worker.h"
#include "Platform/Security/InMemoryKeychain.h"
#include "Velmora/ModelAccess/BackendEnvironment.h"
#include "Velmora/ModelAccess/ModelSelectionManager.h"
#include "Velmora/ModelAccess/ProviderStore.h"
#include "Velmora/Settings/ProviderEditorView.h"
#include "tests/fakes/FakeServiceServer.h"
#include "tests/support/AwaitTask.h"
#include "tests/support/TempHome.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

namespace velmora::test {

// A temporary home whose server is a local catalogue server, the in-memory keychain as the shared one,
// and the stores the providers tab reads: the custom instances, the catalogue and an account client
// whose server does not answer (nobody is signed in).
class SettingsFixture : public ::testing::Test {
protected:
    SettingsFixture()
    {
        foundation::UserDefaults::standard().set(
            QString::fromLatin1(modelaccess::BackendEnvironment::kBaseURLOverrideKey),
            catalogue.baseURL().toString());
        security::Keychain::setSharedForTesting(keychain);
        betterauth::TokenAuth::resetSharedForTesting();
        modelaccess::ProviderStore::resetSharedForTesting();
        store = std::make_unique<modelaccess::ProviderStore>(keychain);
        manager = std::make_unique<modelaccess::ModelSelectionManager>(
            home.cacheHome() + QStringLiteral("/models.json"));
        client = std::make_unique<betterauth::BetterAuthClient>(QUrl(QStringLiteral("http://127.0.0.1:9")));
    }
    ~SettingsFixture() override
    {
        // A fetch the page started (some start on the next turn of the loop, from a zero timer) must
        // end before its manager goes: let the turns queued so far run, then wait for the fetch.
        bool turned = false;
        QObject turn;
        QTimer::singleShot(0, &turn, [&turned] { turned = true; });
        waitFor([&] { return turned; });
        waitFor([&] { return !manager->isFetching(); });
        // The files a page asked for (the autostart entry, the caches) are saved in this test's home.
        foundation::waitForWorkersForTesting();
        client.reset();
        manager.reset();
        store.reset();
        betterauth::TokenAuth::resetSharedForTesting();
        modelaccess::ProviderStore::resetSharedForTesting();
        security::Keychain::setSharedForTesting(nullptr);
    }

    void loadCatalogue()
    {
        catalogue.setCatalogue(R"({"success":true,"data":{"providers":["openai","deep seek"],"models":[
            {"id":"1","name":"Velmora One Mini","provider":"openai","slug":"velmora-1-mini"},
            {"id":"2","name":"Big","provider":"openai","slug":"big","context":{"tokens":128000},"recommended":true},
            {"id":"3","name":"Deep","provider":"deep seek","slug":"deep"}]}})",
            QByteArray("\"c1\""));
        awaitTask(manager->refresh());
        ASSERT_FALSE(manager->providers().isEmpty())
            << manager->errorMessage().value_or(QString()).toStdString();
    }

    // Runs the event loop until `done` holds or the time is up. Generous: a sanitized build on a busy
    // machine can stall for seconds.
    template <typename F> static bool waitFor(F done, int ms = 20000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return done();
    }

    // Types `text` into the sheet's token field as the user does.
    static void typeToken(settings::ProviderEditorView& sheet, const QString& text)
    {
        sheet.tokenField()->setText(text);
        Q_EMIT sheet.tokenField()->textEdited(text);
    }

    // Presses Save and waits for the keyring's answer. The click comes back before it, the sheet
    // saying that it waits: the keyring is called off the UI thread. A sheet that closes on success
    // may be gone afterwards.
    static void saveAwaitingKeyring(settings::ProviderEditorView& sheet)
    {
        const QPointer<settings::ProviderEditorView> open(&sheet);
        sheet.saveButton()->click();
        EXPECT_TRUE(sheet.model().saving()) << "the click came back before the keyring answered";
        EXPECT_TRUE(sheet.saveStatus()->isVisibleTo(&sheet));
        ASSERT_TRUE(waitFor([&] { return !open || !open->model().saving(); }));
        if (open)
            EXPECT_FALSE(open->saveStatus()->isVisibleTo(open));
    }

    TempHome home;
    FakeServiceServer catalogue;
    std::shared_ptr<security::InMemoryKeychain> keychain = std::make_shared<security::InMemoryKeychain>();
    std::unique_ptr<modelaccess::ProviderStore> store;
    std::unique_ptr<modelaccess::ModelSelectionManager> manager;
    std::unique_ptr<betterauth::BetterAuthClient> client;
};

} // namespace velmora::test
