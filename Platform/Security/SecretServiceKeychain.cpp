#include "Platform/Security/SecretServiceKeychain.h"

// GLib's headers use "signals" as an identifier, which Qt defines as a keyword macro.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace velmora::security {

namespace {

// DONT_MATCH_NAME keeps lookups independent of the schema name and stores no "xdg:schema" attribute,
// so an item is found by its service and account alone, as `secret-tool` sees it.
const SecretSchema kSchema = {
    "org.velmora.Keychain",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        { "service", SECRET_SCHEMA_ATTRIBUTE_STRING },
        { "account", SECRET_SCHEMA_ATTRIBUTE_STRING },
        { "access-group", SECRET_SCHEMA_ATTRIBUTE_STRING },
        { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING },
    },
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

struct HashTableDeleter {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableDeleter>;

Attributes attributesFor(const KeychainQuery& query)
{
    Attributes table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    const auto insert = [&](const char* name, const QString& value) {
        g_hash_table_insert(table.get(), g_strdup(name), g_strdup(value.toUtf8().constData()));
    };
    insert("service", query.service);
    insert("account", query.account);
    if (query.accessGroup)
        insert("access-group", *query.accessGroup);
    return table;
}

KeychainResult resultFromError(GError* error)
{
    const QString message = QString::fromUtf8(error->message);
    std::int32_t status = KeychainStatus::Internal;
    if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED)
        status = KeychainStatus::UserCanceled;
    else if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
        status = KeychainStatus::InteractionNotAllowed;
    else if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_NO_SUCH_OBJECT)
        status = KeychainStatus::NotAvailable;
    else if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR)
        // No bus, no Secret Service on it, or no default collection to write into.
        status = KeychainStatus::NotAvailable;
    g_error_free(error);
    return KeychainResult::failure(status, message);
}

// libsecret answers "nothing" both for a missing item and for one in a locked collection whose
// unlock prompt was dismissed or could not be shown. A search that does not unlock tells them apart.
bool matchesLockedItem(GHashTable* attributes)
{
    GError* error = nullptr;
    GList* items = secret_password_searchv_sync(&kSchema, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    if (error) {
        g_error_free(error);
        return false;
    }
    bool locked = false;
    for (GList* item = items; item; item = item->next) {
        if (SECRET_IS_ITEM(item->data) && secret_item_get_locked(SECRET_ITEM(item->data)))
            locked = true;
    }
    g_list_free_full(items, g_object_unref);
    return locked;
}

KeychainResult lockedOrNotFound(GHashTable* attributes)
{
    if (matchesLockedItem(attributes))
        return KeychainResult::failure(
            KeychainStatus::InteractionNotAllowed, QStringLiteral("the item is in a locked collection"));
    return KeychainResult::failure(KeychainStatus::ItemNotFound);
}

} // namespace

// One thread that owns every libsecret call. The Secret Service proxy libsecret caches is bound to the
// main context of the thread that made it, so all calls must come from the same thread.
class SecretServiceKeychain::Worker {
public:
    Worker()
        : m_thread([this] { loop(); })
    {
    }

    ~Worker()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }

    template <typename Result> Result run(std::function<Result()> job)
    {
        if (std::this_thread::get_id() == m_thread.get_id())
            return job();
        // Shared, so the task outlives this frame even while the worker is still leaving it.
        auto task = std::make_shared<std::packaged_task<Result()>>(std::move(job));
        auto future = task->get_future();
        {
            std::lock_guard lock(m_mutex);
            m_jobs.emplace_back([task] { (*task)(); });
        }
        m_wake.notify_one();
        return future.get();
    }

private:
    void loop()
    {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
                if (m_jobs.empty())
                    return;
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            job();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    bool m_stopping = false;
    std::thread m_thread;
};

SecretServiceKeychain::SecretServiceKeychain()
    : m_worker(std::make_unique<Worker>())
{
}

SecretServiceKeychain::~SecretServiceKeychain() = default;

KeychainReadResult SecretServiceKeychain::read(const KeychainQuery& query)
{
    return m_worker->run<KeychainReadResult>([&query] {
        const Attributes attributes = attributesFor(query);
        GError* error = nullptr;
        SecretValue* value = secret_password_lookupv_binary_sync(&kSchema, attributes.get(), nullptr, &error);
        KeychainReadResult result;
        if (error) {
            static_cast<KeychainResult&>(result) = resultFromError(error);
            return result;
        }
        if (!value) {
            static_cast<KeychainResult&>(result) = lockedOrNotFound(attributes.get());
            return result;
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        result.data = QByteArray(bytes, static_cast<qsizetype>(length));
        secret_value_unref(value);
        return result;
    });
}

KeychainResult SecretServiceKeychain::write(const KeychainQuery& query, const QByteArray& data)
{
    return m_worker->run<KeychainResult>([&query, &data] {
        const Attributes attributes = attributesFor(query);
        // "text/plain" lets `secret-tool lookup` and keyring managers show the value as the text it is.
        SecretValue* value = secret_value_new(data.constData(), data.size(), "text/plain");
        const QByteArray label = (query.service + QLatin1Char(' ') + query.account).toUtf8();
        GError* error = nullptr;
        // The Secret Service replaces an item with the same attributes in one step (CreateItem with
        // replace), so a failed write leaves the earlier secret in place.
        const gboolean stored = secret_password_storev_binary_sync(
            &kSchema, attributes.get(), SECRET_COLLECTION_DEFAULT, label.constData(), value, nullptr, &error);
        secret_value_unref(value);
        if (error)
            return resultFromError(error);
        if (!stored)
            return KeychainResult::failure(KeychainStatus::Internal);
        return KeychainResult::success();
    });
}

KeychainResult SecretServiceKeychain::remove(const KeychainQuery& query)
{
    return m_worker->run<KeychainResult>([&query] {
        const Attributes attributes = attributesFor(query);
        GError* error = nullptr;
        const gboolean removed = secret_password_clearv_sync(&kSchema, attributes.get(), nullptr, &error);
        if (error)
            return resultFromError(error);
        if (!removed)
            return lockedOrNotFound(attributes.get());
        return KeychainResult::success();
    });
}

} // namespace velmora::security
