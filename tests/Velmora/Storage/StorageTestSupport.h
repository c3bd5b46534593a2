/*
 * Gives storage tests a fixture with a store under a temporary home and a registrar that records
 * calls instead of grabbing keys. Tests build conversations and exchanges in the view context, can
 * reset the shared store to read them back, and then inspect the recorder or the stored objects.
 */
#pragma once

#include "Platform/Desktop/KeyboardShortcuts.h"
#include "Velmora/Storage/HotKeyRegistrar.h"
#include "Velmora/Storage/Persistence.h"

#include "tests/support/TempHome.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace velmora::test {

// Records the hot-key registrations the store asks for.
class RecordingRegistrar : public storage::HotKeyRegistrar {
public:
    void registerHotKeys(const storage::GPTConversation& bot) override
    {
        // A conversation without a UUID is recorded as the null UUID's text, so the list still has
        // one entry per call.
        registered << store::uuidText(bot.uuid_().value_or(QUuid()));
    }
    void registerAllHotKeys() override { ++allCount; }

    QStringList registered;
    int allCount = 0;
};

// A fresh home with its own store file and a recorder in place of the hot-key manager.
class StorageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The home member already exists here, so the store is next opened inside it, not left
        // over from an earlier test.
        storage::resetSharedPersistenceForTesting();
        storage::HotKeyRegistrar::install(registrar);
    }
    void TearDown() override
    {
        // Runs before the members are destroyed, so the store is let go while its home still
        // exists.
        storage::resetSharedPersistenceForTesting();
        storage::HotKeyRegistrar::install(nullptr);
    }

    // Asks for the shared container on each call; do not keep the reference across reopen(), which
    // resets it.
    store::PersistentContainer& container() { return storage::sharedPersistentContainer(); }
    store::Context& view() { return container().viewContext(); }

    // Only inserts: a test must save the context itself before reopen() if the conversation is to
    // be read back.
    storage::GPTConversation bot(const QString& name = QStringLiteral("bot"))
    {
        auto conversation = storage::GPTConversation::insert(view());
        conversation.setUuid_(QUuid::createUuid());
        conversation.setName_(name);
        conversation.setTimestamp_(store::Timestamp::now());
        return conversation;
    }
    // Also unsaved. Prompt "hi" gets the response "re: hi"; with the default null session, no
    // session is set.
    storage::GPTAnswer answer(
        const storage::GPTConversation& owner, const QString& prompt, const storage::GPTSession& session = {})
    {
        auto exchange = storage::GPTAnswer::insert(view());
        exchange.setUuid_(QUuid::createUuid());
        exchange.setRole_(QStringLiteral("user"));
        exchange.setPrompt_(prompt);
        exchange.setResponse_(QStringLiteral("re: ") + prompt);
        exchange.setTimestamp_(store::Timestamp::now());
        exchange.setBelongsTo(owner);
        if (!session.isNull())
            exchange.setSession(session);
        return exchange;
    }
    // Brings everything back from the file, as after a restart.
    void reopen() { storage::resetSharedPersistenceForTesting(); }

    TempHome home;
    std::shared_ptr<RecordingRegistrar> registrar = std::make_shared<RecordingRegistrar>();
};

// Keeps the order and length of the input, since a missing prompt becomes a placeholder entry.
inline QStringList prompts(const std::vector<storage::GPTAnswer>& answers)
{
    QStringList result;
    for (const auto& a : answers)
        result << a.prompt_().value_or(QStringLiteral("<none>"));
    return result;
}

} // namespace velmora::test
