#pragma once

#include "Platform/Foundation/Worker.h"
#include "Velmora/Storage/ConversationViewModel.h"
#include "Velmora/Storage/HotKeyRegistrar.h"
#include "Velmora/Storage/Persistence.h"
#include "tests/support/StoreSaves.h"
#include "tests/support/TempHome.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <memory>

namespace velmora::test {

// Records what the launch work asks of the hot-key layer, and what the agent store listed then.
class RecordingRegistrar : public storage::HotKeyRegistrar {
public:
    void registerHotKeys(const storage::GPTConversation&) override { ++botRegistrations; }
    void registerAllHotKeys() override
    {
        ++fullRegistrations;
        listedAtRegistration = storage::ConversationViewModel::shared().conversations().size();
    }
    int botRegistrations = 0;
    int fullRegistrations = 0;
    size_t listedAtRegistration = 0;
};

// A fresh home with its own store file, a fresh agent store and a recording hot-key layer.
class AgentStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        storage::ConversationViewModel::resetSharedForTesting();
        storage::resetSharedPersistenceForTesting();
        storage::HotKeyRegistrar::install(registrar);
    }
    void TearDown() override
    {
        // Work a test left on background contexts (a chat's history load) ends before the store
        // goes: it finishes on its worker and hands its result back through the event loop.
        foundation::waitForWorkersForTesting();
        QCoreApplication::processEvents();
        storage::HotKeyRegistrar::install(nullptr);
        storage::ConversationViewModel::resetSharedForTesting();
        storage::resetSharedPersistenceForTesting();
    }

    // Starts over from the store file, as a new process would.
    void restart()
    {
        storage::ConversationViewModel::resetSharedForTesting();
        storage::resetSharedPersistenceForTesting();
    }

    store::Context& viewContext() { return storage::sharedPersistentContainer().viewContext(); }

    // A bot in the store, written.
    storage::GPTConversation addBot(const QString& name, std::optional<store::Timestamp> timestamp)
    {
        auto bot = storage::GPTConversation::insert(viewContext());
        bot.setName_(name);
        bot.setUuid_(QUuid::createUuid());
        bot.setTimestamp_(timestamp);
        EXPECT_TRUE(bot.save());
        EXPECT_TRUE(waitForSaves(viewContext()));
        return bot;
    }

    static QStringList names(const std::vector<storage::GPTConversation>& bots)
    {
        QStringList out;
        for (const auto& bot : bots)
            out << bot.name();
        return out;
    }

    TempHome home;
    std::shared_ptr<RecordingRegistrar> registrar = std::make_shared<RecordingRegistrar>();
};

} // namespace velmora::test
