#include "Platform/Desktop/AtspiSelectedTextReader.h"

#include "Platform/Desktop/MenuItemKey.h"
#include "Platform/Desktop/SessionBusConnection.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/SharedLibrary.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QHash>
#include <QPointer>
#include <QThread>

#include <memory>

// GLib's headers use `signals` as a name, which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <atspi/atspi.h>
#pragma pop_macro("signals")

namespace velmora::desktop {

namespace {

// libatspi (with GObject) is opened by the first read of a selection rather than linked: the start of
// the program, which reads none, would pay for loading it.
#define VELMORA_ATSPI_FUNCTIONS(X)                                                                           \
    X(atspi_accessible_get_accessible_id)                                                                    \
    X(atspi_accessible_get_action_iface)                                                                     \
    X(atspi_accessible_get_child_at_index)                                                                   \
    X(atspi_accessible_get_child_count)                                                                      \
    X(atspi_accessible_get_name)                                                                             \
    X(atspi_accessible_get_process_id)                                                                       \
    X(atspi_accessible_get_role)                                                                             \
    X(atspi_accessible_get_state_set)                                                                        \
    X(atspi_accessible_get_text_iface)                                                                       \
    X(atspi_accessible_set_cache_mask)                                                                       \
    X(atspi_action_get_key_binding)                                                                          \
    X(atspi_action_get_n_actions)                                                                            \
    X(atspi_get_desktop)                                                                                     \
    X(atspi_init)                                                                                            \
    X(atspi_set_main_context)                                                                                \
    X(atspi_set_timeout)                                                                                     \
    X(atspi_state_set_contains)                                                                              \
    X(atspi_text_get_n_selections)                                                                           \
    X(atspi_text_get_selection)                                                                              \
    X(atspi_text_get_text)

struct Atspi {
#define VELMORA_DECLARE(name) decltype(&::name) name = nullptr;
    VELMORA_ATSPI_FUNCTIONS(VELMORA_DECLARE)
#undef VELMORA_DECLARE
    gpointer (*objectRef)(gpointer) = nullptr;
    void (*objectUnref)(gpointer) = nullptr;
    QString failure; // empty once every function was found
};

// Loaded once for the process, on the reader's thread; every call below runs after a successful load.
const Atspi& atspi()
{
    static const Atspi library = [] {
        Atspi loaded;
        // GObject's functions come with libatspi, which needs it.
        foundation::SharedLibrary shared("libatspi.so.0");
#define VELMORA_RESOLVE(name) shared.resolve(loaded.name, #name);
        VELMORA_ATSPI_FUNCTIONS(VELMORA_RESOLVE)
#undef VELMORA_RESOLVE
        shared.resolve(loaded.objectRef, "g_object_ref");
        shared.resolve(loaded.objectUnref, "g_object_unref");
        loaded.failure = shared.failure();
        return loaded;
    }();
    return library;
}

constexpr int kMaxVisited = 4000; // accessibles looked at per read, bounding a huge application
constexpr int kMaxDepth = 64;

struct Unref {
    void operator()(gpointer object) const
    {
        if (object)
            atspi().objectUnref(object);
    }
};
template <typename T> using Ref = std::unique_ptr<T, Unref>;

// Calls `visit` with each child of `node` that can be read, in order, until it answers false. False when
// the children cannot be counted. Children that fail to load are skipped.
template <typename Visit> bool forEachChild(AtspiAccessible* node, Visit&& visit)
{
    GError* error = nullptr;
    const gint count = atspi().atspi_accessible_get_child_count(node, &error);
    if (error) {
        g_error_free(error);
        return false;
    }
    for (gint i = 0; i < count; ++i) {
        Ref<AtspiAccessible> child(atspi().atspi_accessible_get_child_at_index(node, i, &error));
        if (error) {
            g_error_free(error);
            error = nullptr;
            continue;
        }
        if (child && !visit(child))
            break;
    }
    return true;
}

// The applications on the bus, only those of process `pid` when given.
std::vector<Ref<AtspiAccessible>> applications(AtspiAccessible* desktop, std::optional<qint64> pid)
{
    std::vector<Ref<AtspiAccessible>> found;
    forEachChild(desktop, [&](const Ref<AtspiAccessible>& app) {
        if (pid) {
            GError* error = nullptr;
            const guint appPid = atspi().atspi_accessible_get_process_id(app.get(), &error);
            if (error) {
                g_error_free(error);
                return true;
            }
            if (qint64(appPid) != *pid)
                return true;
        }
        found.emplace_back(static_cast<AtspiAccessible*>(atspi().objectRef(app.get())));
        return true;
    });
    return found;
}

// Depth first through the visible part of the tree, to the accessible that has the keyboard focus.
AtspiAccessible* findFocused(AtspiAccessible* node, int depth, int& visited)
{
    if (++visited > kMaxVisited || depth > kMaxDepth)
        return nullptr;
    Ref<AtspiStateSet> states(atspi().atspi_accessible_get_state_set(node));
    if (states && atspi().atspi_state_set_contains(states.get(), ATSPI_STATE_FOCUSED))
        return static_cast<AtspiAccessible*>(atspi().objectRef(node));
    // Hidden subtrees cannot hold the focus, and skipping them keeps big applications quick.
    if (depth > 1 && states && !atspi().atspi_state_set_contains(states.get(), ATSPI_STATE_SHOWING))
        return nullptr;
    AtspiAccessible* found = nullptr;
    forEachChild(node, [&](const Ref<AtspiAccessible>& child) {
        found = findFocused(child.get(), depth + 1, visited);
        return !found && visited <= kMaxVisited;
    });
    return found;
}

std::optional<QString> selectionOf(AtspiAccessible* accessible)
{
    Ref<AtspiText> text(atspi().atspi_accessible_get_text_iface(accessible));
    if (!text)
        return std::nullopt;
    GError* error = nullptr;
    const gint selections = atspi().atspi_text_get_n_selections(text.get(), &error);
    if (error) {
        g_error_free(error);
        return std::nullopt;
    }
    QString joined;
    for (gint i = 0; i < selections; ++i) {
        AtspiRange* range = atspi().atspi_text_get_selection(text.get(), i, &error);
        if (error) {
            g_error_free(error);
            return std::nullopt;
        }
        if (!range)
            continue;
        const gint start = range->start_offset;
        const gint end = range->end_offset;
        g_free(range);
        if (end <= start)
            continue;
        gchar* part = atspi().atspi_text_get_text(text.get(), start, end, &error);
        if (error) {
            g_error_free(error);
            return std::nullopt;
        }
        if (!joined.isEmpty())
            joined += QLatin1Char('\n');
        joined += QString::fromUtf8(part);
        g_free(part);
    }
    if (joined.isEmpty())
        return std::nullopt;
    return joined;
}

// One AT-SPI accessible as an accessibility element. Only for the worker thread.
class AtspiElement final : public AccessibilityElement {
public:
    // Takes a reference of its own.
    explicit AtspiElement(AtspiAccessible* accessible)
        : m_accessible(static_cast<AtspiAccessible*>(atspi().objectRef(accessible)))
    {
    }

    std::optional<QVariant> value(const QString& attribute) const override
    {
        GError* error = nullptr;
        if (attribute == kAXTitleAttribute) {
            gchar* name = atspi().atspi_accessible_get_name(m_accessible.get(), &error);
            return takeText(name, error);
        }
        if (attribute == kAXIdentifierAttribute) {
            gchar* id = atspi().atspi_accessible_get_accessible_id(m_accessible.get(), &error);
            std::optional<QVariant> text = takeText(id, error);
            // Toolkits that set no identifier answer an empty one.
            if (text && text->toString().isEmpty())
                return std::nullopt;
            return text;
        }
        if (attribute == kAXEnabledAttribute) {
            Ref<AtspiStateSet> states(atspi().atspi_accessible_get_state_set(m_accessible.get()));
            if (!states)
                return std::nullopt;
            return QVariant(bool(atspi().atspi_state_set_contains(states.get(), ATSPI_STATE_ENABLED)));
        }
        if (attribute == kAXMenuItemCmdCharAttribute || attribute == kAXMenuItemCmdModifiersAttribute
            || attribute == kAXMenuItemCmdVirtualKeyAttribute) {
            const std::optional<MenuItemKey> key = menuItemKey();
            if (!key)
                return std::nullopt;
            if (attribute == kAXMenuItemCmdCharAttribute)
                return QVariant(key->character);
            return QVariant(attribute == kAXMenuItemCmdModifiersAttribute ? key->modifiers : key->virtualKey);
        }
        return std::nullopt;
    }

    Ptr element(const QString& attribute) const override
    {
        if (attribute == kAXMenuBarAttribute) {
            int visited = 0;
            Ref<AtspiAccessible> bar(findRole(m_accessible.get(), ATSPI_ROLE_MENU_BAR, 0, visited));
            return bar ? std::make_shared<AtspiElement>(bar.get()) : nullptr;
        }
        if (attribute == kAXFocusedWindowAttribute) {
            // The application's window that the window manager made active.
            for (const Ptr& child : children()) {
                const auto* window = static_cast<const AtspiElement*>(child.get());
                Ref<AtspiStateSet> states(atspi().atspi_accessible_get_state_set(window->m_accessible.get()));
                if (states && atspi().atspi_state_set_contains(states.get(), ATSPI_STATE_ACTIVE))
                    return child;
            }
        }
        return nullptr;
    }

    std::optional<QList<Ptr>> elements(const QString& attribute) const override
    {
        if (attribute != kAXChildrenAttribute)
            return std::nullopt;
        QList<Ptr> result;
        const bool read = forEachChild(m_accessible.get(), [&](const Ref<AtspiAccessible>& child) {
            result.append(std::make_shared<AtspiElement>(child.get()));
            return true;
        });
        if (!read)
            return std::nullopt;
        return result;
    }

private:
    QList<Ptr> children() const { return elements(kAXChildrenAttribute).value_or(QList<Ptr>()); }

    static std::optional<QVariant> takeText(gchar* text, GError* error)
    {
        if (error) {
            g_error_free(error);
            g_free(text);
            return std::nullopt;
        }
        if (!text)
            return std::nullopt;
        QVariant result(QString::fromUtf8(text));
        g_free(text);
        return result;
    }

    // The key binding of the item's first action.
    std::optional<MenuItemKey> menuItemKey() const
    {
        Ref<AtspiAction> action(atspi().atspi_accessible_get_action_iface(m_accessible.get()));
        if (!action)
            return std::nullopt;
        GError* error = nullptr;
        const gint actions = atspi().atspi_action_get_n_actions(action.get(), &error);
        if (error || actions < 1) {
            if (error)
                g_error_free(error);
            return std::nullopt;
        }
        gchar* binding = atspi().atspi_action_get_key_binding(action.get(), 0, &error);
        const std::optional<QVariant> text = takeText(binding, error);
        if (!text)
            return std::nullopt;
        return menuItemKeyFromBinding(text->toString());
    }

    static AtspiAccessible* findRole(AtspiAccessible* node, AtspiRole role, int depth, int& visited)
    {
        if (++visited > kMaxVisited || depth > kMaxDepth)
            return nullptr;
        GError* error = nullptr;
        if (depth > 0 && atspi().atspi_accessible_get_role(node, &error) == role && !error)
            return static_cast<AtspiAccessible*>(atspi().objectRef(node));
        if (error) {
            g_error_free(error);
            return nullptr;
        }
        AtspiAccessible* found = nullptr;
        forEachChild(node, [&](const Ref<AtspiAccessible>& child) {
            found = findRole(child.get(), role, depth + 1, visited);
            return !found && visited <= kMaxVisited;
        });
        return found;
    }

    Ref<AtspiAccessible> m_accessible;
};

// The object above the applications: its focused application is the one of the frontmost window's
// process (AT-SPI keeps no system-wide focus).
class AtspiSystemWide final : public AccessibilityElement {
public:
    AtspiSystemWide(AtspiAccessible* desktop, std::optional<qint64> pid)
        : m_desktop(desktop)
        , m_pid(pid)
    {
    }

    std::optional<QVariant> value(const QString&) const override { return std::nullopt; }
    std::optional<QList<Ptr>> elements(const QString&) const override { return std::nullopt; }

    Ptr element(const QString& attribute) const override
    {
        if (attribute != kAXFocusedApplicationAttribute || !m_pid)
            return nullptr;
        const std::vector<Ref<AtspiAccessible>> apps = applications(m_desktop, m_pid);
        if (apps.empty())
            return nullptr;
        return std::make_shared<AtspiElement>(apps.front().get());
    }

private:
    AtspiAccessible* m_desktop;
    std::optional<qint64> m_pid;
};

} // namespace

class AtspiSelectedTextReader::Worker : public QObject {
public:
    ~Worker() override
    {
        if (m_desktop)
            atspi().objectUnref(m_desktop);
    }

    // On the worker thread. `pid` is the frontmost application's process, when known.
    std::optional<QString> read(std::optional<qint64> pid, int timeoutMs)
    {
        if (!ensureStarted())
            return std::nullopt;
        // Each call is bounded too, so a hung application frees the thread soon after the caller gave up.
        atspi().atspi_set_timeout(std::max(timeoutMs, 50), std::max(timeoutMs, 50));
        // Let libatspi take in what the bus sent since the last read.
        while (g_main_context_iteration(nullptr, FALSE)) { }

        const std::vector<Ref<AtspiAccessible>> candidates = applications(m_desktop, pid);
        for (const auto& app : candidates) {
            int visited = 0;
            Ref<AtspiAccessible> focused(findFocused(app.get(), 0, visited));
            if (focused)
                return selectionOf(focused.get());
        }
        return std::nullopt;
    }

    // On the worker thread.
    std::optional<QVariant> lookUp(std::optional<qint64> pid, int timeoutMs, const LookupJob& job)
    {
        if (!ensureStarted())
            return std::nullopt;
        atspi().atspi_set_timeout(std::max(timeoutMs, 50), std::max(timeoutMs, 50));
        while (g_main_context_iteration(nullptr, FALSE)) { }
        const AtspiSystemWide systemWide(m_desktop, pid);
        return job(systemWide);
    }

private:
    bool ensureStarted()
    {
        if (m_desktop)
            return true;
        if (m_failed)
            return false;
        // libatspi binds the direct connections it opens to applications (GTK, Firefox, LibreOffice) to
        // the default GLib context, whatever atspi().atspi_set_main_context() says, and runs its cache
        // handlers from there. Only this thread may iterate that context, or those handlers would
        // change libatspi's tables while a read walks them: with Qt's GLib event loop on the main
        // thread (QT_NO_GLIB unset) we stay off AT-SPI altogether.
        if (mainThreadRunsGlib()) {
            m_failed = true;
            foundation::diag(QStringLiteral(
                "[AX] the main thread runs the GLib event loop: selections are read through the clipboard"));
            return false;
        }
        if (const QString failure = atspi().failure; !failure.isEmpty()) {
            m_failed = true;
            foundation::diag(
                QStringLiteral("[AX] AT-SPI cannot be loaded (%1): selections are read through the clipboard")
                    .arg(failure));
            return false;
        }
        // libatspi asks the session bus for the accessibility bus and waits for its answer for ever:
        // not while the bus is silent. It is asked again once the bus answers.
        if (foundation::sessionBusState() == foundation::SessionBusState::Silent) {
            if (!m_saidSilent) {
                m_saidSilent = true;
                foundation::diag(QStringLiteral("[AX] ") + foundation::SessionBusWatch::silentReason()
                    + QStringLiteral(": selections are read through the clipboard until it does"));
            }
            return false;
        }
        if (atspi().atspi_init() > 1) {
            m_failed = true;
            foundation::diag(
                QStringLiteral("[AX] AT-SPI is not available: selections are read through the clipboard"));
            return false;
        }
        m_desktop = atspi().atspi_get_desktop(0);
        if (!m_desktop) {
            m_failed = true;
            return false;
        }
        // Cached states would be as old as the last event we processed: ask the application every time.
        atspi().atspi_accessible_set_cache_mask(m_desktop, ATSPI_CACHE_NONE);
        return true;
    }

    static bool mainThreadRunsGlib()
    {
        QCoreApplication* app = QCoreApplication::instance();
        QAbstractEventDispatcher* dispatcher
            = app ? QAbstractEventDispatcher::instance(app->thread()) : nullptr;
        return dispatcher && dispatcher->inherits("QEventDispatcherGlib");
    }

    AtspiAccessible* m_desktop = nullptr;
    bool m_failed = false;
    bool m_saidSilent = false;
};

AtspiSelectedTextReader::AtspiSelectedTextReader(FrontmostApp& frontmost, Scheduler& scheduler)
    : m_frontmost(frontmost)
    , m_scheduler(scheduler)
{
    m_thread = new QThread(this);
    m_thread->setObjectName(QStringLiteral("AT-SPI"));
    m_worker = new Worker;
    m_worker->moveToThread(m_thread);
    connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread->start();
}

AtspiSelectedTextReader::~AtspiSelectedTextReader()
{
    m_thread->quit();
    // A read stuck in a hung application ends with its per-call time-out.
    m_thread->wait();
}

bool AtspiSelectedTextReader::isTrusted(bool prompt)
{
    // The accessibility bus tells toolkits whether to expose their widgets.
    QDBusMessage get
        = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled");
    const QDBusConnection bus = sessionBus();
    // Without a bus there is nothing to switch on (one that does not answer is not asked).
    if (!bus.isConnected())
        return false;
    const QDBusMessage reply = bus.call(get, QDBus::Block, 500);
    const bool enabled = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
        && reply.arguments().constFirst().value<QDBusVariant>().variant().toBool();
    if (enabled || !prompt)
        return enabled;
    QDBusMessage set
        = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"));
    set << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled")
        << QVariant::fromValue(QDBusVariant(true));
    bus.call(set, QDBus::Block, 500);
    if (!m_promptedOnce) {
        m_promptedOnce = true;
        foundation::diag(
            QStringLiteral("[AX] accessibility was off; switched it on: applications started from now "
                           "on (and those that follow the setting) expose their selected text"));
    }
    return false;
}

template <typename T>
void AtspiSelectedTextReader::runOnWorker(std::chrono::milliseconds timeout, QObject* context,
    std::function<std::optional<T>(Worker&, std::optional<qint64> pid, int timeoutMs)> work,
    std::function<void(std::optional<T>)> done)
{
    struct Pending {
        bool answered = false;
        QPointer<QObject> context;
        bool guarded = false;
        std::function<void(std::optional<T>)> done;
        Scheduler::TimerId timer = 0;
    };
    auto pending = std::make_shared<Pending>();
    pending->context = context;
    pending->guarded = context != nullptr;
    pending->done = std::move(done);
    auto answer = [pending](std::optional<T> result) {
        if (pending->answered)
            return;
        pending->answered = true;
        if (!pending->guarded || pending->context)
            pending->done(std::move(result));
    };
    pending->timer = m_scheduler.after(timeout, nullptr, [answer]() { answer(std::nullopt); });

    const std::optional<AppInfo> app = m_frontmost.frontmostApp();
    const std::optional<qint64> pid = app ? app->pid : std::nullopt;
    const int timeoutMs = int(timeout.count());
    Worker* worker = m_worker;
    // The reader outlives the worker's calls (its destructor waits for the thread); a reply still
    // queued when it goes is dropped by Qt.
    QMetaObject::invokeMethod(m_worker, [this, worker, pid, timeoutMs, pending, answer, work]() {
        std::optional<T> result = work(*worker, pid, timeoutMs);
        QMetaObject::invokeMethod(
            this,
            [this, pending, answer, result]() {
                m_scheduler.cancel(pending->timer);
                answer(result);
            },
            Qt::QueuedConnection);
    });
}

void AtspiSelectedTextReader::readSelectedText(
    std::chrono::milliseconds timeout, QObject* context, std::function<void(std::optional<QString>)> done)
{
    runOnWorker<QString>(
        timeout, context,
        [](Worker& worker, std::optional<qint64> pid, int timeoutMs) { return worker.read(pid, timeoutMs); },
        std::move(done));
}

void AtspiSelectedTextReader::lookUp(std::chrono::milliseconds timeout, QObject* context, LookupJob job,
    std::function<void(std::optional<QVariant>)> done)
{
    runOnWorker<QVariant>(
        timeout, context,
        [job = std::move(job)](Worker& worker, std::optional<qint64> pid, int timeoutMs) {
            return worker.lookUp(pid, timeoutMs, job);
        },
        std::move(done));
}

} // namespace velmora::desktop
