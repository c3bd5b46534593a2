#include "Platform/Security/SecretServiceKeychain.h"

#include "Platform/Foundation/LockFile.h"
#include "Platform/Foundation/Paths.h"
#include "Platform/Foundation/SessionBusWatch.h"
#include "Platform/Foundation/SharedLibrary.h"
#include "Platform/Foundation/Worker.h"

// GLib's headers use "signals" as an identifier, which Qt defines as a keyword macro.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include <QCoreApplication>
#include <QDir>

#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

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

// libsecret, loaded on the keychain's worker at its first call rather than with the program: it and
// GIO behind it take a few milliseconds to load, and most starts reach the keychain only after the
// window is up. Every entry point of it used here goes through this table.
struct SecretApi {
    decltype(&secret_password_lookupv_binary_sync) lookup = nullptr;
    decltype(&secret_password_storev_binary_sync) store = nullptr;
    decltype(&secret_password_clearv_sync) clear = nullptr;
    decltype(&secret_password_searchv_sync) search = nullptr;
    decltype(&secret_item_get_type) itemType = nullptr;
    decltype(&secret_item_get_locked) itemLocked = nullptr;
    decltype(&secret_item_get_secret) itemSecret = nullptr;
    decltype(&secret_collection_for_alias_sync) collectionForAlias = nullptr;
    decltype(&secret_collection_create_sync) collectionCreate = nullptr;
    // Of libsecret's unstable interface, which its headers declare only on request.
    SecretCollection* (*collectionForPath)(
        SecretService*, const gchar*, SecretCollectionFlags, GCancellable*, GError**)
        = nullptr;
    decltype(&secret_service_unlock_sync) unlock = nullptr;
    decltype(&secret_service_get_sync) serviceGet = nullptr;
    decltype(&secret_value_new) valueNew = nullptr;
    decltype(&secret_value_get) valueGet = nullptr;
    decltype(&secret_value_unref) valueUnref = nullptr;
    decltype(&secret_error_get_quark) secretErrorQuark = nullptr;
    decltype(&secret_service_disconnect) disconnect = nullptr;
    // GIO's and GObject's, which libsecret brings with it.
    GQuark (*ioErrorQuark)() = nullptr;
    GQuark (*dbusErrorQuark)() = nullptr;
    GDBusConnection* (*busGet)(GBusType, GCancellable*, GError**) = nullptr;
    GVariant* (*busCall)(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
        const GVariantType*, GDBusCallFlags, gint, GCancellable*, GError**)
        = nullptr;
    void (*busCallAsync)(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
        const GVariantType*, GDBusCallFlags, gint, GCancellable*, GAsyncReadyCallback, gpointer)
        = nullptr;
    guint (*addFilter)(GDBusConnection*, GDBusMessageFilterFunction, gpointer, GDestroyNotify) = nullptr;
    gboolean (*connectionClosed)(GDBusConnection*) = nullptr;
    void (*setExitOnClose)(GDBusConnection*, gboolean) = nullptr;
    GDBusMessageType (*messageType)(GDBusMessage*) = nullptr;
    const gchar* (*messageSender)(GDBusMessage*) = nullptr;
    const gchar* (*messageInterface)(GDBusMessage*) = nullptr;
    const gchar* (*messageMember)(GDBusMessage*) = nullptr;
    const gchar* (*messageArg0)(GDBusMessage*) = nullptr;
    decltype(&g_type_check_instance_is_a) instanceIsA = nullptr;
    decltype(&g_object_unref) objectUnref = nullptr;
    // Why the library could not be used; empty when it can.
    QString failure;
};

const SecretApi& secretApi()
{
    static const SecretApi api = [] {
        SecretApi loaded;
        foundation::SharedLibrary library("libsecret-1.so.0");
        library.resolve(loaded.lookup, "secret_password_lookupv_binary_sync");
        library.resolve(loaded.store, "secret_password_storev_binary_sync");
        library.resolve(loaded.clear, "secret_password_clearv_sync");
        library.resolve(loaded.search, "secret_password_searchv_sync");
        library.resolve(loaded.itemType, "secret_item_get_type");
        library.resolve(loaded.itemLocked, "secret_item_get_locked");
        library.resolve(loaded.itemSecret, "secret_item_get_secret");
        library.resolve(loaded.collectionForAlias, "secret_collection_for_alias_sync");
        library.resolve(loaded.collectionCreate, "secret_collection_create_sync");
        library.resolve(loaded.collectionForPath, "secret_collection_new_for_dbus_path_sync");
        library.resolve(loaded.unlock, "secret_service_unlock_sync");
        library.resolve(loaded.serviceGet, "secret_service_get_sync");
        library.resolve(loaded.valueNew, "secret_value_new");
        library.resolve(loaded.valueGet, "secret_value_get");
        library.resolve(loaded.valueUnref, "secret_value_unref");
        library.resolve(loaded.secretErrorQuark, "secret_error_get_quark");
        library.resolve(loaded.disconnect, "secret_service_disconnect");
        library.resolve(loaded.ioErrorQuark, "g_io_error_quark");
        library.resolve(loaded.dbusErrorQuark, "g_dbus_error_quark");
        library.resolve(loaded.busGet, "g_bus_get_sync");
        library.resolve(loaded.busCall, "g_dbus_connection_call_sync");
        library.resolve(loaded.busCallAsync, "g_dbus_connection_call");
        library.resolve(loaded.addFilter, "g_dbus_connection_add_filter");
        library.resolve(loaded.connectionClosed, "g_dbus_connection_is_closed");
        library.resolve(loaded.setExitOnClose, "g_dbus_connection_set_exit_on_close");
        library.resolve(loaded.messageType, "g_dbus_message_get_message_type");
        library.resolve(loaded.messageSender, "g_dbus_message_get_sender");
        library.resolve(loaded.messageInterface, "g_dbus_message_get_interface");
        library.resolve(loaded.messageMember, "g_dbus_message_get_member");
        library.resolve(loaded.messageArg0, "g_dbus_message_get_arg0");
        library.resolve(loaded.instanceIsA, "g_type_check_instance_is_a");
        library.resolve(loaded.objectUnref, "g_object_unref");
        if (const QString failure = library.failure(); !failure.isEmpty()) {
            loaded = SecretApi();
            loaded.failure = failure;
        }
        return loaded;
    }();
    return api;
}

KeychainResult unavailable(const SecretApi& api)
{
    return KeychainResult::failure(KeychainStatus::NotAvailable, api.failure);
}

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

// Whether a Secret Service can answer at all: there is a session bus and the service's name has an
// owner on it. Asked only after a call failed, to tell "no keyring here" from a keyring that failed.
bool secretServiceIsOnTheBus(const SecretApi& api)
{
    GError* error = nullptr;
    GDBusConnection* bus = api.busGet(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    GVariant* reply = api.busCall(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    api.objectUnref(bus);
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

// The call's answer did not come within its time-out (ours, or one the service or the bus reports).
bool leftUnanswered(const SecretApi& api, const GError* error)
{
    if (error->domain == api.ioErrorQuark())
        return error->code == G_IO_ERROR_TIMED_OUT;
    if (error->domain == api.dbusErrorQuark())
        return error->code == G_DBUS_ERROR_TIMEOUT || error->code == G_DBUS_ERROR_TIMED_OUT;
    return false;
}

// The call went to a bus name that no longer has an owner: libsecret sends its calls to the owner the
// Secret Service's name had when it first reached it, and that program has ended since.
bool sentToAGoneOwner(const SecretApi& api, const GError* error)
{
    return error->domain == api.dbusErrorQuark()
        && (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

// What a failed call leaves the keychain to do: `unanswered` when the service let the call's time-out
// pass, `ownerGone` when the call never reached the service that holds the name now.
struct CallNotes {
    bool unanswered = false;
    bool ownerGone = false;
};

KeychainResult resultFromError(const SecretApi& api, GError* error, CallNotes& notes)
{
    const bool unanswered = leftUnanswered(api, error);
    notes.unanswered = unanswered;
    notes.ownerGone = sentToAGoneOwner(api, error);
    // libdbus ends the text of the errors it composes with a line break; the text goes into sentences.
    const QString message = QString::fromUtf8(error->message).trimmed();
    std::int32_t status = KeychainStatus::Internal;
    const GQuark ioError = api.ioErrorQuark();
    const GQuark secretError = api.secretErrorQuark();
    if (error->domain == ioError && error->code == G_IO_ERROR_CANCELLED)
        status = KeychainStatus::UserCanceled;
    else if (error->domain == secretError && error->code == SECRET_ERROR_IS_LOCKED)
        status = KeychainStatus::InteractionNotAllowed;
    else if ((error->domain == api.dbusErrorQuark() || error->domain == ioError)
        && !secretServiceIsOnTheBus(api))
        // No bus, or no Secret Service on it. A service that is there but timed out or failed is
        // another matter: it may hold items that a caller must not take as gone.
        status = KeychainStatus::NotAvailable;
    else if (unanswered)
        status = KeychainStatus::NoAnswer;
    g_error_free(error);
    return KeychainResult::failure(status, message);
}

// Asks the Secret Service for its collections, a question its own loop answers (unlike Peer.Ping, which
// the bus library answers for a service whose loop is stuck), and gives the failure when the answer
// did not come within `timeoutMs`. Any answer, an error included, and no bus at all are libsecret's
// to report.
std::optional<KeychainResult> unansweredQuestion(const SecretApi& api, int timeoutMs)
{
    GError* error = nullptr;
    GDBusConnection* bus = api.busGet(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return std::nullopt;
    }
    GVariant* reply = api.busCall(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Service", "Collections"), nullptr,
        G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &error);
    api.objectUnref(bus);
    if (reply) {
        g_variant_unref(reply);
        return std::nullopt;
    }
    std::optional<KeychainResult> failure;
    if (leftUnanswered(api, error))
        failure
            = KeychainResult::failure(KeychainStatus::NoAnswer, QString::fromUtf8(error->message).trimmed());
    g_error_free(error);
    return failure;
}

constexpr const char* kSecretServiceName = "org.freedesktop.secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";

// The collection this program writes to, as the service tells it now: the one with the Secret Service's
// "default" alias; where no collection has it (the user's login keyring can lack it), the one that
// holds this program's stored items, else the login keyring. libsecret's proxies keep properties that
// only a turning main context brings up to date, and nothing turns the contexts of calls long over.
// Asking this never makes the service prompt.
struct DefaultCollection {
    // The service answered with an error, or not at all.
    std::optional<KeychainResult> failure;
    // There is no such collection: a write would make one, and ask the user for its password.
    bool missing = false;
    bool locked = false;
    // Its object path, when it is not the "default" alias's: the store goes there by that path.
    QByteArray path;
    bool byAlias = true;
};

// The object path of the collection with the alias, or empty when none has it; false on a failure.
bool collectionWithAlias(const SecretApi& api, CallNotes& notes, GDBusConnection* bus, const char* alias,
    QByteArray* path, std::optional<KeychainResult>* failure)
{
    GError* error = nullptr;
    GVariant* reply
        = api.busCall(bus, kSecretServiceName, "/org/freedesktop/secrets", kServiceInterface, "ReadAlias",
            g_variant_new("(s)", alias), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) {
        *failure = resultFromError(api, error, notes);
        return false;
    }
    const gchar* found = nullptr;
    g_variant_get(reply, "(&o)", &found);
    *path = qstrcmp(found, "/") == 0 ? QByteArray() : QByteArray(found);
    g_variant_unref(reply);
    return true;
}

// The collection of the first of this program's items (by their services) the service finds, a locked
// one first: the one the user's unlock is for. Empty when there is none; false on a failure.
bool collectionOfStoredItems(const SecretApi& api, CallNotes& notes, GDBusConnection* bus,
    const QStringList& services, QByteArray* path, std::optional<KeychainResult>* failure)
{
    for (const QString& service : services) {
        GVariantBuilder attributes;
        g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&attributes, "{ss}", "service", service.toUtf8().constData());
        GError* error = nullptr;
        GVariant* reply = api.busCall(bus, kSecretServiceName, "/org/freedesktop/secrets", kServiceInterface,
            "SearchItems", g_variant_new("(a{ss})", &attributes), G_VARIANT_TYPE("(aoao)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (!reply) {
            *failure = resultFromError(api, error, notes);
            return false;
        }
        GVariantIter* unlocked = nullptr;
        GVariantIter* locked = nullptr;
        g_variant_get(reply, "(aoao)", &unlocked, &locked);
        const gchar* item = nullptr;
        for (GVariantIter* items : { locked, unlocked }) {
            while (path->isEmpty() && g_variant_iter_next(items, "&o", &item)) {
                // An item's object path lies below its collection's.
                const QByteArray itemPath(item);
                const qsizetype slash = itemPath.lastIndexOf('/');
                if (slash > 0)
                    *path = itemPath.left(slash);
            }
        }
        g_variant_iter_free(unlocked);
        g_variant_iter_free(locked);
        g_variant_unref(reply);
        if (!path->isEmpty())
            return true;
    }
    return true;
}

DefaultCollection defaultCollection(const SecretApi& api, CallNotes& notes, const QStringList& services)
{
    DefaultCollection found;
    GError* error = nullptr;
    GDBusConnection* bus = api.busGet(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        found.failure = resultFromError(api, error, notes);
        return found;
    }
    QByteArray path;
    bool answered = collectionWithAlias(api, notes, bus, "default", &path, &found.failure);
    if (answered && path.isEmpty()) {
        found.byAlias = false;
        answered = collectionOfStoredItems(api, notes, bus, services, &path, &found.failure)
            && (!path.isEmpty() || collectionWithAlias(api, notes, bus, "login", &path, &found.failure));
    }
    if (!answered || path.isEmpty()) {
        found.missing = answered;
        api.objectUnref(bus);
        return found;
    }
    if (!found.byAlias)
        found.path = path;
    GVariant* locked = api.busCall(bus, kSecretServiceName, path.constData(),
        "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", kCollectionInterface, "Locked"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    api.objectUnref(bus);
    if (!locked) {
        found.failure = resultFromError(api, error, notes);
        return found;
    }
    GVariant* value = nullptr;
    g_variant_get(locked, "(v)", &value);
    // A service that says nothing sensible of it counts as locked: a write would ask.
    found.locked = !g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) || g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(locked);
    return found;
}

KeychainResult lockedCollection(const DefaultCollection& collection)
{
    return KeychainResult::failure(KeychainStatus::InteractionNotAllowed,
        collection.missing ? QStringLiteral("there is no default keyring; making one asks for its password")
                           : QStringLiteral("the default keyring is locked"));
}

// News of the Secret Service so far: its name changing hands, and its own announcements.
std::atomic<quint64> g_serviceNews { 0 };
// How often its name changed hands so far.
std::atomic<quint64> g_ownerChanges { 0 };

// Runs on GDBus's own thread for every message the session connection receives, before anything else
// sees it, so it only counts and hands the news to the main thread.
GDBusMessage* noteServiceNews(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer)
{
    const SecretApi& api = secretApi();
    if (!incoming || api.messageType(message) != G_DBUS_MESSAGE_TYPE_SIGNAL)
        return message;
    const auto is
        = [](const gchar* text, const char* expected) { return text && qstrcmp(text, expected) == 0; };
    void (SecretServiceOwner::*news)() = nullptr;
    if (is(api.messageMember(message), "NameOwnerChanged")
        && is(api.messageSender(message), "org.freedesktop.DBus")
        && is(api.messageInterface(message), "org.freedesktop.DBus")
        && is(api.messageArg0(message), kSecretServiceName)) {
        g_ownerChanges.fetch_add(1);
        news = &SecretServiceOwner::changed;
    }
    // Only the service's owner reaches this connection with it: the bus matches the sender by name.
    else if (is(api.messageMember(message), "CollectionChanged")
        && is(api.messageInterface(message), kServiceInterface))
        news = &SecretServiceOwner::collectionChanged;
    else if (is(api.messageInterface(message), kCollectionInterface)
        && (is(api.messageMember(message), "ItemCreated") || is(api.messageMember(message), "ItemChanged")
            || is(api.messageMember(message), "ItemDeleted")))
        news = &SecretServiceOwner::itemsChanged;
    if (!news)
        return message;
    g_serviceNews.fetch_add(1);
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(
            app,
            [news] {
                Q_EMIT(SecretServiceOwner::shared().*news)
                ();
            },
            Qt::QueuedConnection);
    return message;
}

// Asks the bus to tell this process when the Secret Service's name changes hands, and what the service
// announces of its collections and their items, once there is a bus to ask. The requests expect no
// reply, so a bus that does not answer holds nothing up; the bus takes them before any later call of
// this connection, so no news after that call is missed. Keyring worker.
void watchTheService(const SecretApi& api)
{
    // Held for the process: GLib keeps its session connection only while someone holds it, and the
    // filter goes with the connection. One that closed (the bus went away) is given up for the next.
    static GDBusConnection* watched = nullptr;
    if (watched && !api.connectionClosed(watched))
        return;
    if (watched)
        api.objectUnref(std::exchange(watched, nullptr));
    GError* error = nullptr;
    GDBusConnection* bus = api.busGet(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return;
    }
    // GLib would end the process when the bus closes this connection; the session's end reaches the
    // program by its own signals, and the program's end keeps what the user wrote.
    api.setExitOnClose(bus, FALSE);
    api.addFilter(bus, noteServiceNews, nullptr, nullptr);
    const QByteArray rules[] = {
        QByteArrayLiteral("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                          "member='NameOwnerChanged',arg0='")
            + kSecretServiceName + '\'',
        QByteArrayLiteral("type='signal',sender='") + kSecretServiceName + "',interface='" + kServiceInterface
            + "',member='CollectionChanged'",
        QByteArrayLiteral("type='signal',sender='") + kSecretServiceName + "',interface='"
            + kCollectionInterface + '\'',
    };
    for (const QByteArray& rule : rules)
        api.busCallAsync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "AddMatch", g_variant_new("(s)", rule.constData()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            nullptr, nullptr);
    watched = bus;
}

// libsecret keeps the service proxy it made at its first call for the life of the process, and the
// proxy sends every call to the program that owned the Secret Service's name then: its watch of the
// name runs in the main context of a call long over, which nothing turns again. Once the name has
// changed hands (a keyring daemon ended, restarted or was replaced), the service is reached anew, so
// that calls go to whoever holds the name now, or make the bus start a keyring. Keyring worker only.
struct ServiceProxy {
    // A call reached a service since the proxy was last let go of: libsecret may keep one.
    bool mayBeKept = false;
    // The changes of hands of the name by the last time the proxy was let go of.
    quint64 ownerChangesSeen = 0;

    void letGo(const SecretApi& api)
    {
        api.disconnect();
        mayBeKept = false;
        ownerChangesSeen = g_ownerChanges.load();
    }
    void letGoIfTheNameChangedHands(const SecretApi& api)
    {
        if (g_ownerChanges.load() != ownerChangesSeen)
            letGo(api);
    }
};

ServiceProxy& serviceProxy()
{
    static ServiceProxy proxy;
    return proxy;
}

template <typename Result> Result resultOf(const KeychainResult& outcome)
{
    Result result;
    static_cast<KeychainResult&>(result) = outcome;
    return result;
}

// libsecret answers "nothing" both for a missing item and for one in a locked collection whose
// unlock prompt was dismissed or could not be shown. A search that does not unlock tells them apart.
bool matchesLockedItem(const SecretApi& api, GHashTable* attributes)
{
    GError* error = nullptr;
    GList* items = api.search(&kSchema, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    if (error) {
        g_error_free(error);
        return false;
    }
    bool locked = false;
    for (GList* item = items; item; item = item->next) {
        if (item->data && api.instanceIsA(static_cast<GTypeInstance*>(item->data), api.itemType())
            && api.itemLocked(static_cast<SecretItem*>(item->data)))
            locked = true;
    }
    g_list_free_full(items, api.objectUnref);
    return locked;
}

KeychainResult lockedOrNotFound(const SecretApi& api, GHashTable* attributes)
{
    if (matchesLockedItem(api, attributes))
        return KeychainResult::failure(
            KeychainStatus::InteractionNotAllowed, QStringLiteral("the item is in a locked collection"));
    return KeychainResult::failure(KeychainStatus::ItemNotFound);
}

} // namespace

// Every libsecret call runs on the keyring worker: the Secret Service proxy libsecret caches is bound
// to the main context of the thread that made it, so all calls must come from the same thread. A call
// made on another thread is handed to the worker and waited for there.
namespace {
template <typename Result, typename Call> Result onTheKeyringWorker(Call call)
{
    if (foundation::isOnWorker(foundation::Worker::Keyring))
        return call();
    auto task = std::make_shared<std::packaged_task<Result()>>(std::move(call));
    std::future<Result> future = task->get_future();
    foundation::detail::enqueue(foundation::Worker::Keyring, [task] { (*task)(); });
    return future.get();
}
} // namespace

SecretServiceKeychain::SecretServiceKeychain()
    : SecretServiceKeychain(Patience {})
{
}

SecretServiceKeychain::SecretServiceKeychain(Patience patience)
    : m_patience(patience)
{
}

SecretServiceKeychain::~SecretServiceKeychain() = default;

template <typename Result, typename Call> Result SecretServiceKeychain::answered(Call call)
{
    // The caller waits for the result, so `this` and `call` outlive the job.
    return onTheKeyringWorker<Result>([this, &call] {
        // GLib's bus connection waits for a silent bus's first word for ever, and every later call
        // here would wait behind it: nothing is asked of the bus until it answers again.
        if (foundation::sessionBusState() == foundation::SessionBusState::Silent)
            return resultOf<Result>(KeychainResult::failure(
                KeychainStatus::SessionBusSilent, foundation::SessionBusWatch::silentReason()));
        if (m_unanswered && std::chrono::steady_clock::now() < m_unansweredUntil
            && g_serviceNews.load() == m_unansweredNews)
            return resultOf<Result>(*m_unanswered);
        m_unanswered.reset();
        const SecretApi& api = secretApi();
        if (!api.failure.isEmpty())
            return resultOf<Result>(unavailable(api));
        watchTheService(api);
        ServiceProxy& proxy = serviceProxy();
        proxy.letGoIfTheNameChangedHands(api);
        // News that comes while this call waits (a new owner, an unlock) is not of the service that
        // left it unanswered.
        const quint64 news = g_serviceNews.load();
        CallNotes notes;
        Result result;
        if (const auto silent = unansweredQuestion(api, m_patience.answerTimeoutMs)) {
            result = resultOf<Result>(*silent);
            notes.unanswered = true;
        } else {
            const bool proxyMayBeKept = proxy.mayBeKept;
            result = call(api, notes);
            if (notes.ownerGone && proxyMayBeKept) {
                // The name changed hands before the bus's word of it came: the call is made once more,
                // to whoever holds the name now.
                proxy.letGo(api);
                notes = {};
                result = call(api, notes);
            }
            if (!notes.ownerGone)
                proxy.mayBeKept = true;
        }
        const bool unanswered = notes.unanswered;
        if (unanswered) {
            m_unanswered = static_cast<const KeychainResult&>(result);
            m_unansweredUntil = std::chrono::steady_clock::now() + m_patience.silentPause;
            m_unansweredNews = news;
            std::fprintf(stderr,
                "velmora: the Secret Service did not answer (%s); keyring calls fail at once for %g s, or "
                "until another program takes its name or it announces a change\n",
                qPrintable(m_unanswered->message),
                std::chrono::duration<double>(m_patience.silentPause).count());
        }
        return result;
    });
}

namespace {

KeychainReadResult lookUp(const SecretApi& api, CallNotes& notes, const KeychainQuery& query)
{
    KeychainReadResult result;
    const Attributes attributes = attributesFor(query);
    GError* error = nullptr;
    SecretValue* value = api.lookup(&kSchema, attributes.get(), nullptr, &error);
    if (error)
        return resultOf<KeychainReadResult>(resultFromError(api, error, notes));
    if (!value)
        return resultOf<KeychainReadResult>(lockedOrNotFound(api, attributes.get()));
    gsize length = 0;
    const gchar* bytes = api.valueGet(value, &length);
    result.data = QByteArray(bytes, static_cast<qsizetype>(length));
    api.valueUnref(value);
    return result;
}

// A lookup that never unlocks: libsecret's lookup unlocks a locked item it finds, which asks the user.
// A search that loads the secrets of the items that are not locked asks nothing; unlocked items come
// first, the newest first, as the lookup takes them.
KeychainReadResult lookUpWithoutAsking(const SecretApi& api, CallNotes& notes, const KeychainQuery& query)
{
    const Attributes attributes = attributesFor(query);
    GError* error = nullptr;
    GList* items = api.search(&kSchema, attributes.get(),
        SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error);
    if (error)
        return resultOf<KeychainReadResult>(resultFromError(api, error, notes));
    bool locked = false;
    bool found = false;
    std::optional<QByteArray> data;
    for (GList* entry = items; entry; entry = entry->next) {
        if (!entry->data || !api.instanceIsA(static_cast<GTypeInstance*>(entry->data), api.itemType()))
            continue;
        auto* item = static_cast<SecretItem*>(entry->data);
        found = true;
        if (api.itemLocked(item)) {
            locked = true;
            continue;
        }
        if (data)
            continue;
        if (SecretValue* value = api.itemSecret(item)) {
            gsize length = 0;
            const gchar* bytes = api.valueGet(value, &length);
            data = QByteArray(bytes, static_cast<qsizetype>(length));
            api.valueUnref(value);
        }
    }
    g_list_free_full(items, api.objectUnref);
    if (data) {
        KeychainReadResult result;
        result.data = *data;
        return result;
    }
    if (locked)
        return resultOf<KeychainReadResult>(KeychainResult::failure(
            KeychainStatus::InteractionNotAllowed, QStringLiteral("the item is in a locked collection")));
    if (found)
        return resultOf<KeychainReadResult>(KeychainResult::failure(
            KeychainStatus::Internal, QStringLiteral("the item's secret did not load")));
    return resultOf<KeychainReadResult>(KeychainResult::failure(KeychainStatus::ItemNotFound));
}

// `collection`: the object path of the collection to store into; the "default" alias's when empty
// (libsecret makes that collection, with the user's password prompt, when none has the alias).
KeychainResult store(const SecretApi& api, CallNotes& notes, const KeychainQuery& query,
    const QByteArray& data, const QByteArray& collection)
{
    const Attributes attributes = attributesFor(query);
    // "text/plain" lets `secret-tool lookup` and keyring managers show the value as the text it is.
    SecretValue* value = api.valueNew(data.constData(), data.size(), "text/plain");
    const QByteArray label = (query.service + QLatin1Char(' ') + query.account).toUtf8();
    GError* error = nullptr;
    // The Secret Service replaces an item with the same attributes in one step (CreateItem with
    // replace), so a failed write leaves the earlier secret in place.
    const gboolean stored = api.store(&kSchema, attributes.get(),
        collection.isEmpty() ? SECRET_COLLECTION_DEFAULT : collection.constData(), label.constData(), value,
        nullptr, &error);
    api.valueUnref(value);
    if (error)
        return resultFromError(api, error, notes);
    if (!stored)
        return KeychainResult::failure(KeychainStatus::Internal);
    return KeychainResult::success();
}

// `asking`: the matching items are unlocked first (clearing does not unlock, so a locked item would
// stay without the user ever being asked); else a locked one is not touched, and the removal fails.
KeychainResult clearItems(const SecretApi& api, CallNotes& notes, const KeychainQuery& query, bool asking)
{
    const Attributes attributes = attributesFor(query);
    GError* error = nullptr;
    GList* found = api.search(&kSchema, attributes.get(),
        SecretSearchFlags(asking ? SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK : SECRET_SEARCH_ALL), nullptr,
        &error);
    bool locked = false;
    for (GList* entry = found; entry && !asking; entry = entry->next) {
        if (entry->data && api.instanceIsA(static_cast<GTypeInstance*>(entry->data), api.itemType())
            && api.itemLocked(static_cast<SecretItem*>(entry->data)))
            locked = true;
    }
    g_list_free_full(found, api.objectUnref);
    if (error)
        return resultFromError(api, error, notes);
    if (locked)
        return KeychainResult::failure(
            KeychainStatus::InteractionNotAllowed, QStringLiteral("the item is in a locked collection"));
    const gboolean removed = api.clear(&kSchema, attributes.get(), nullptr, &error);
    if (error)
        return resultFromError(api, error, notes);
    if (!removed)
        return lockedOrNotFound(api, attributes.get());
    return KeychainResult::success();
}

} // namespace

void SecretServiceKeychain::noteService(const QString& service)
{
    std::lock_guard lock(m_servicesMutex);
    if (!m_services.contains(service))
        m_services.append(service);
}

QStringList SecretServiceKeychain::services() const
{
    std::lock_guard lock(m_servicesMutex);
    return m_services;
}

KeychainReadResult SecretServiceKeychain::readItem(const KeychainQuery& query)
{
    noteService(query.service);
    return answered<KeychainReadResult>(
        [&query](const SecretApi& api, CallNotes& notes) { return lookUp(api, notes, query); });
}

KeychainReadResult SecretServiceKeychain::readItemWithoutAsking(const KeychainQuery& query)
{
    noteService(query.service);
    return answered<KeychainReadResult>(
        [&query](const SecretApi& api, CallNotes& notes) { return lookUpWithoutAsking(api, notes, query); });
}

KeychainResult SecretServiceKeychain::writeItem(const KeychainQuery& query, const QByteArray& data)
{
    return storeInto(query, data, Unlocking::AsksTheUser);
}

KeychainResult SecretServiceKeychain::writeItemWithoutAsking(
    const KeychainQuery& query, const QByteArray& data)
{
    return storeInto(query, data, Unlocking::Never);
}

KeychainResult SecretServiceKeychain::storeInto(
    const KeychainQuery& query, const QByteArray& data, Unlocking unlocking)
{
    noteService(query.service);
    return answered<KeychainResult>(
        [&query, &data, unlocking, services = services()](const SecretApi& api, CallNotes& notes) {
            // Into the collection the program's items are in when none has the "default" alias: a new
            // keyring only when there is no keyring at all.
            const DefaultCollection target = defaultCollection(api, notes, services);
            if (unlocking == Unlocking::Never) {
                // A store into a locked collection, or where there is none, asks the user: one that may
                // not ask is made only into one that is unlocked. Should the user lock it in the moment
                // between, the store asks.
                if (target.failure)
                    return *target.failure;
                if (target.missing || target.locked)
                    return lockedCollection(target);
            }
            // A service that could not say where goes on to the store, which says why in its own words.
            return store(api, notes, query, data, target.failure ? QByteArray() : target.path);
        });
}

KeychainResult SecretServiceKeychain::removeItem(const KeychainQuery& query)
{
    noteService(query.service);
    return answered<KeychainResult>(
        [&query](const SecretApi& api, CallNotes& notes) { return clearItems(api, notes, query, true); });
}

KeychainResult SecretServiceKeychain::removeItemWithoutAsking(const KeychainQuery& query)
{
    noteService(query.service);
    return answered<KeychainResult>(
        [&query](const SecretApi& api, CallNotes& notes) { return clearItems(api, notes, query, false); });
}

KeychainResult SecretServiceKeychain::unlockForTheUser()
{
    return answered<KeychainResult>([services = services()](const SecretApi& api, CallNotes& notes) {
        const DefaultCollection target = defaultCollection(api, notes, services);
        if (target.failure)
            return *target.failure;
        if (!target.missing && !target.locked)
            return KeychainResult::success();
        GError* error = nullptr;
        const auto dismissed = [] {
            return KeychainResult::failure(
                KeychainStatus::UserCanceled, QStringLiteral("the keyring's unlock prompt was dismissed"));
        };
        if (target.missing) {
            // No keyring at all: what a store would have done, a keyring to hold the items, whose password
            // the user chooses at the prompt.
            SecretCollection* made = api.collectionCreate(nullptr, "Default keyring",
                SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_CREATE_NONE, nullptr, &error);
            if (error)
                return resultFromError(api, error, notes);
            if (!made)
                return dismissed();
            api.objectUnref(made);
            return KeychainResult::success();
        }
        SecretService* service = api.serviceGet(SECRET_SERVICE_NONE, nullptr, &error);
        if (!service)
            return resultFromError(api, error, notes);
        // The one with the alias, or the one the items live in (the login keyring), by its path.
        SecretCollection* collection = target.path.isEmpty()
            ? api.collectionForAlias(
                service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error)
            : api.collectionForPath(
                service, target.path.constData(), SECRET_COLLECTION_NONE, nullptr, &error);
        if (error) {
            api.objectUnref(service);
            return resultFromError(api, error, notes);
        }
        if (!collection) {
            api.objectUnref(service);
            return lockedCollection(DefaultCollection { std::nullopt, true, false, {}, true });
        }
        GList objects {};
        objects.data = collection;
        const gint unlocked = api.unlock(service, &objects, nullptr, nullptr, &error);
        api.objectUnref(collection);
        api.objectUnref(service);
        if (error)
            return resultFromError(api, error, notes);
        if (unlocked > 0)
            return KeychainResult::success();
        // Nothing unlocked and no error: the user dismissed the prompt, or unlocked it elsewhere
        // meanwhile.
        const DefaultCollection now = defaultCollection(api, notes, services);
        if (now.failure)
            return *now.failure;
        return now.locked || now.missing ? dismissed() : KeychainResult::success();
    });
}

namespace {

// Where the programs of the user's take turns at their changes: a folder of this program's own in the
// user's data folder. The keyring's files live in the data folder too (gnome-keyring keeps them in
// its "keyrings" folder, KWallet beside it), so two programs whose keyring daemons serve one keyring's
// files meet there, whatever their sessions, runtime folders or session buses: a second login of
// the user's, a program started with another runtime folder, or machines that share the home (flock()
// on a network file system that has locks). The runtime folder is not such a place: each login may
// have its own.
QString changeLockFolder()
{
    return foundation::Paths::dataDir() + QStringLiteral("/keyring-turn");
}

// The locks of one turn, let go of together.
class HeldFileLocks final : public KeychainChangeGuard {
public:
    void add(foundation::LockFile file) { m_files.push_back(std::move(file)); }

private:
    std::vector<foundation::LockFile> m_files;
};

// The lock file in the data folder: a folder of this program's own, made 0700.
foundation::LockFile openChangeLock()
{
    return foundation::LockFile::open(
        changeLockFolder(), QStringLiteral("changes.lock"), foundation::LockFolder::Private);
}

// The lock file in the runtime folder as well: two programs of one session, and so of one keyring
// daemon, meet there even when one of them was given a data folder of its own. None when there is no
// runtime folder. The folder is the session's (this user's, 0700 by the base directory specification),
// taken as it is.
std::optional<foundation::LockFile> openRuntimeChangeLock()
{
    const QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (folder.isEmpty() || QDir::isRelativePath(folder))
        return std::nullopt;
    return foundation::LockFile::open(
        folder, QStringLiteral("velmora-keyring-changes.lock"), foundation::LockFolder::Given);
}

enum class Locking { Taken, TimedOut, Unavailable };

// Waits for the lock of `file` until `deadline`.
Locking lockUntil(foundation::LockFile& file, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        switch (file.tryLock()) {
        case foundation::LockFile::Locking::Taken:
            return Locking::Taken;
        case foundation::LockFile::Locking::Failed:
            return Locking::Unavailable;
        case foundation::LockFile::Locking::HeldElsewhere:
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return Locking::TimedOut;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

std::unique_ptr<KeychainChangeGuard> SecretServiceKeychain::guardChangesFor(
    std::chrono::milliseconds patience)
{
    // Opened anew for each guard: an flock() belongs to its open file, so two guards of one process take
    // turns as two programs' do, and closing one lets go of its lock alone. Every program takes the data
    // folder's lock first and the runtime folder's second, so no two wait for each other.
    foundation::LockFile inDataFolder = openChangeLock();
    if (!inDataFolder.isOpen())
        // The runtime folder's still meets the programs of this session.
        std::fprintf(stderr,
            "velmora: cannot take turns at keyring changes with programs of other sessions: %s\n",
            qPrintable(inDataFolder.error()->description()));
    std::optional<foundation::LockFile> inRuntimeFolder = openRuntimeChangeLock();
    if (inRuntimeFolder && !inRuntimeFolder->isOpen())
        // The data folder's still meets the programs that share it.
        std::fprintf(stderr,
            "velmora: cannot take turns at keyring changes with programs of this session: %s\n",
            qPrintable(inRuntimeFolder->error()->description()));
    auto turn = std::make_unique<HeldFileLocks>();
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (foundation::LockFile* file : { &inDataFolder, inRuntimeFolder ? &*inRuntimeFolder : nullptr }) {
        // A lock not to be had meets no other program: the change goes on as if there were none.
        if (!file || !file->isOpen())
            continue;
        switch (lockUntil(*file, deadline)) {
        case Locking::Taken:
            turn->add(std::move(*file));
            continue;
        case Locking::Unavailable:
            continue;
        case Locking::TimedOut:
            // Another program's turn did not end in time: the locks taken go with `turn`.
            return nullptr;
        }
    }
    return turn;
}

SecretServiceOwner& SecretServiceOwner::shared()
{
    // Never destroyed: news from the bus may arrive while the program ends.
    static auto* const owner = new SecretServiceOwner;
    return *owner;
}

} // namespace velmora::security
