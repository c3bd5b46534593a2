#include "Platform/Widgets/Markdown/MathTypesetter.h"

#include "Platform/Foundation/CacheFile.h"
#include "Platform/Foundation/FileSave.h"
#include "Platform/Foundation/Paths.h"
#include "Platform/Foundation/Plugins.h"
#include "Platform/Foundation/Worker.h"
#include "Platform/Plugins/ScriptEngine.h"
#include "Platform/Widgets/Markdown/SvgSanitizer.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDataStream>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::widgets {

Q_LOGGING_CATEGORY(lcMath, "velmora.markdown.math", QtInfoMsg)

namespace {

constexpr qsizetype kMaxCacheEntries = 4000;

const char* const kBundlePath = ":/velmora/mathjax/velmora-mathjax.js";

// The cache file: a header (magic, format, the typesetter's version), the number of formulas, then
// each formula's key and SVG, the most recently shown first.
constexpr quint32 kCacheMagic = 0x564d4643; // "VMFC"
constexpr quint32 kCacheFormat = 1;
constexpr QDataStream::Version kStreamVersion = QDataStream::Qt_6_4;
// New formulas often come in a burst (a history with many of them): one write for the burst.
constexpr int kSaveDelayMs = 2000;

QString cacheKey(const QString& tex, bool display)
{
    return (display ? QStringLiteral("D") : QStringLiteral("I")) + tex;
}

// The engine's compiler warns about hoisted variables in the minified bundle; they are harmless
// and would fill the log at every start.
QLoggingCategory::CategoryFilter previousFilter = nullptr;
void quietEngineCompiler(QLoggingCategory* category)
{
    if (previousFilter)
        previousFilter(category);
    if (qstrcmp(category->categoryName(), "qt.qml.compiler") == 0)
        category->setEnabled(QtWarningMsg, false);
}

// A digest of the script that typesets: the cache file belongs to one version of it.
QByteArray versionOf(const QString& script)
{
    QByteArray source;
    if (script.isEmpty()) {
        QFile file(QString::fromLatin1(kBundlePath));
        if (file.open(QIODevice::ReadOnly))
            source = file.readAll();
    } else {
        source = script.toUtf8();
    }
    // Without a script there is nothing to typeset with, and no version the file could match.
    return source.isEmpty() ? QByteArray("none")
                            : QCryptographicHash::hash(source, QCryptographicHash::Sha256).toHex();
}

} // namespace

namespace detail {

// The cache file's formulas and how recently each was shown, read on a worker: the disk never holds
// up the window, and only a regular file is read (a pipe put in its place would never answer).
struct StoredFormulas {
    QByteArray version;
    QHash<QString, QByteArray> svgs;
    QHash<QString, quint64> uses;
    quint32 count = 0;
};

StoredFormulas readStoredFormulas(const QString& path, const QString& script)
{
    StoredFormulas formulas { versionOf(script), {}, {}, 0 };
    QString problem;
    // Far more than this program writes: not read into memory.
    const auto bytes = foundation::readCacheFile(path, 2 * MathTypesetter::kMaxCacheFileBytes, &problem);
    if (!bytes) {
        if (!problem.isEmpty())
            qCWarning(lcMath).noquote() << "the formula cache" << path << "is not read:" << problem;
        return formulas;
    }
    QDataStream in(*bytes);
    in.setVersion(kStreamVersion);
    quint32 magic = 0;
    quint32 format = 0;
    QByteArray stamp;
    quint32 count = 0;
    in >> magic >> format >> stamp >> count;
    if (in.status() != QDataStream::Ok || magic != kCacheMagic || format != kCacheFormat
        || stamp != formulas.version)
        return formulas; // another version's formulas, or not ours: they are made again
    QHash<QString, QByteArray> svgs;
    QHash<QString, quint64> uses;
    for (quint32 i = 0; i < count; ++i) {
        QString key;
        QByteArray svg;
        in >> key >> svg;
        if (in.status() != QDataStream::Ok) {
            qCWarning(lcMath) << "the formula cache is damaged; its formulas are made again";
            return formulas;
        }
        if (key.size() < 2 || key.size() > MathTypesetter::kMaxFormulaLength + 1 || svg.isEmpty()
            || svgs.contains(key))
            continue;
        svgs.insert(key, svg);
        // The file's first is its most recent; all of them come before this run's.
        uses.insert(key, quint64(count - i));
    }
    formulas.svgs = std::move(svgs);
    formulas.uses = std::move(uses);
    formulas.count = count;
    return formulas;
}

class MathWorker : public QObject {
    Q_OBJECT
public:
    MathWorker(QString script, std::chrono::milliseconds limit)
        : m_script(std::move(script))
        , m_limit(limit)
        , m_watchdog([this] { watch(); })
    {
    }

    ~MathWorker() override
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_watchdog.join();
        std::lock_guard lock(m_mutex);
        m_engine.reset();
    }

    void setTimeLimit(std::chrono::milliseconds limit)
    {
        std::lock_guard lock(m_mutex);
        m_limit = limit;
    }

    // Stops a running formula from another thread and makes the queued ones return at once (shutdown).
    void shutDown()
    {
        std::lock_guard lock(m_mutex);
        m_shuttingDown = true;
        if (m_engine)
            m_engine->setInterrupted(true);
    }

    Q_INVOKABLE void run(const QString& key, const QString& tex, bool display)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_shuttingDown)
                return;
        }
        QByteArray svg;
        if (ensureEngine()) {
            {
                std::lock_guard lock(m_mutex);
                m_deadline = std::chrono::steady_clock::now() + m_limit;
                m_busy = true;
            }
            m_wake.notify_all();
            const std::optional<QString> result = m_engine->callForText(kFunction, { tex, display });
            bool interrupted = false;
            {
                std::lock_guard lock(m_mutex);
                m_busy = false;
                interrupted = m_interrupted;
                m_interrupted = false;
            }
            if (interrupted) {
                qCWarning(lcMath) << "formula of" << tex.size() << "characters stopped after the time limit";
                // MathJax may be left half-way through its state; start afresh for the next one.
                std::lock_guard lock(m_mutex);
                m_engine.reset();
            } else if (result) {
                svg = result->toUtf8();
            }
        }
        emit finished(key, tex, display, svg);
    }

Q_SIGNALS:
    void finished(const QString& key, const QString& tex, bool display, const QByteArray& svg);

private:
    bool ensureEngine()
    {
        if (m_engine)
            return true;
        if (m_loadFailed)
            return false;
        QString source = m_script;
        if (source.isEmpty()) {
            QFile file(QString::fromLatin1(kBundlePath));
            if (!file.open(QIODevice::ReadOnly)) {
                qCWarning(lcMath) << "the MathJax bundle is missing; formulas stay text";
                m_loadFailed = true;
                return false;
            }
            source = QString::fromUtf8(file.readAll());
        }
        // The JavaScript engine comes with the first formula, not with the program.
        QString whyNot;
        auto* factory
            = foundation::Plugins::load<plugins::ScriptEngineFactory>(plugins::kScriptEnginePlugin, &whyNot);
        if (!factory) {
            qCWarning(lcMath).noquote() << "no JavaScript engine; formulas stay text:" << whyNot;
            m_loadFailed = true;
            return false;
        }
        std::unique_ptr<plugins::ScriptEngine> engine = factory->createEngine();
        const QString error = engine->evaluate(source, QStringLiteral("velmora-mathjax.js"));
        if (!error.isEmpty() || !engine->hasFunction(kFunction)) {
            qCWarning(lcMath) << "MathJax did not load:" << error;
            m_loadFailed = true;
            return false;
        }
        std::lock_guard lock(m_mutex);
        m_engine = std::move(engine);
        if (m_shuttingDown)
            m_engine->setInterrupted(true);
        return true;
    }

    void watch()
    {
        std::unique_lock lock(m_mutex);
        while (!m_stop) {
            if (!m_busy) {
                m_wake.wait(lock);
                continue;
            }
            const auto deadline = m_deadline;
            if (m_wake.wait_until(lock, deadline) == std::cv_status::timeout && m_busy
                && std::chrono::steady_clock::now() >= m_deadline && m_engine) {
                m_engine->setInterrupted(true);
                m_interrupted = true;
                m_busy = false;
            }
        }
    }

    static inline const QString kFunction = QStringLiteral("velmoraTexToSvg");

    QString m_script;
    std::unique_ptr<plugins::ScriptEngine> m_engine;
    bool m_loadFailed = false;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::chrono::milliseconds m_limit;
    std::chrono::steady_clock::time_point m_deadline;
    bool m_busy = false;
    bool m_interrupted = false;
    bool m_stop = false;
    bool m_shuttingDown = false;
    std::thread m_watchdog;
};

} // namespace detail

namespace {
QPointer<MathTypesetter> sharedInstance;
// Before the application object goes away, while the worker's thread can still take calls.
void deleteSharedTypesetter()
{
    delete sharedInstance.data();
}
} // namespace

MathTypesetter& MathTypesetter::shared()
{
    if (!sharedInstance) {
        sharedInstance
            = new MathTypesetter({}, foundation::Paths::cacheDir() + QStringLiteral("/formulas.cache"));
        qAddPostRoutine(deleteSharedTypesetter);
    }
    return *sharedInstance;
}

MathTypesetter::MathTypesetter(QString script, QString cacheFile, QObject* parent)
    : QObject(parent)
    , m_script(std::move(script))
    , m_cacheFile(std::move(cacheFile))
{
    if (!m_cacheFile.isEmpty()) {
        m_saveTimer = new QTimer(this);
        m_saveTimer->setSingleShot(true);
        m_saveTimer->setInterval(kSaveDelayMs);
        connect(m_saveTimer, &QTimer::timeout, this, &MathTypesetter::saveCache);
        m_cacheReading = true;
        // With the renders: what it holds serves them only, and the program's end drops it.
        foundation::runOnWorker(
            foundation::Worker::Render, this,
            [file = m_cacheFile, script = m_script] { return detail::readStoredFormulas(file, script); },
            [this](foundation::Outcome<detail::StoredFormulas> read) {
                cacheRead(read ? std::move(read.value()) : detail::StoredFormulas {});
            });
    }
}

MathTypesetter::~MathTypesetter()
{
    // On the files worker, which the program's end finishes.
    saveCache();
    if (!m_thread)
        return;
    m_worker->shutDown();
    // The engine belongs to the worker's thread: delete it there, then end the thread.
    const bool deleted = QMetaObject::invokeMethod(
        m_worker, [worker = m_worker] { delete worker; }, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
    if (!deleted)
        delete m_worker; // its thread has ended; nothing else can reach it
    delete m_thread;
}

void MathTypesetter::setTimeLimit(std::chrono::milliseconds limit)
{
    m_timeLimit = limit;
    if (m_worker)
        m_worker->setTimeLimit(limit);
}

void MathTypesetter::start()
{
    static std::once_flag filterOnce;
    std::call_once(filterOnce, [] { previousFilter = QLoggingCategory::installFilter(quietEngineCompiler); });
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("MathJax"));
    m_worker = new detail::MathWorker(m_script, m_timeLimit);
    m_worker->moveToThread(m_thread);
    connect(m_worker, &detail::MathWorker::finished, this,
        [this](const QString& key, const QString& tex, bool display, const QByteArray& svg) {
            finish(key, tex, display, svg);
        });
    // JavaScript recursion goes deep in MathJax's parser.
    m_thread->setStackSize(16 * 1024 * 1024);
    m_thread->start();
    qCInfo(lcMath) << "MathJax worker started";
}

MathTypesetter::Result MathTypesetter::typeset(const QString& tex, bool display)
{
    const QString key = cacheKey(tex, display);
    if (const auto it = m_cache.constFind(key); it != m_cache.constEnd()) {
        if (it->status == Status::Ready) {
            m_lastUse.insert(key, ++m_useClock);
            // The file's order is stale now, but a formula shown again is no reason to write it: the
            // next write, at the latest the one on closing, takes the new order along.
            if (!m_cacheFile.isEmpty())
                m_cacheDirty = true;
        }
        return *it;
    }
    if (tex.trimmed().isEmpty() || tex.size() > kMaxFormulaLength)
        return { Status::Failed, {} };
    if (m_cache.size() >= kMaxCacheEntries) {
        // Keep what is still on its way; results are cheap to make again.
        for (auto it = m_cache.begin(); it != m_cache.end();) {
            if (it->status == Status::Pending) {
                ++it;
                continue;
            }
            m_lastUse.remove(it.key());
            it = m_cache.erase(it);
        }
    }
    if (takeStored(key)) {
        m_lastUse.insert(key, ++m_useClock);
        m_cacheDirty = true; // as for a formula shown again above
        return m_cache.value(key);
    }
    m_cache.insert(key, { Status::Pending, {} });
    ++m_pending;
    if (m_cacheReading)
        m_waitingForCache.append({ key, tex, display }); // the file may have it
    else
        queue(key, tex, display);
    return { Status::Pending, {} };
}

void MathTypesetter::queue(const QString& key, const QString& tex, bool display)
{
    if (!m_thread)
        start();
    QMetaObject::invokeMethod(m_worker, "run", Qt::QueuedConnection, Q_ARG(QString, key), Q_ARG(QString, tex),
        Q_ARG(bool, display));
}

void MathTypesetter::finish(const QString& key, const QString& tex, bool display, const QByteArray& svg)
{
    --m_pending;
    m_cache.insert(key, { svg.isEmpty() ? Status::Failed : Status::Ready, svg });
    // Only what was typeset goes to the file: a failure may be a slow machine's time limit.
    if (!svg.isEmpty()) {
        m_lastUse.insert(key, ++m_useClock);
        m_cacheDirty = true;
        if (m_saveTimer && !m_saveTimer->isActive())
            m_saveTimer->start();
    }
    emit formulaFinished(tex, display);
}

const QByteArray& MathTypesetter::version()
{
    if (m_version.isEmpty())
        m_version = versionOf(m_script);
    return m_version;
}

void MathTypesetter::cacheRead(detail::StoredFormulas file)
{
    m_cacheReading = false;
    if (m_version.isEmpty())
        m_version = file.version;
    m_stored = std::move(file.svgs);
    m_useClock = std::max<quint64>(m_useClock, file.count);
    for (auto it = file.uses.cbegin(); it != file.uses.cend(); ++it)
        m_lastUse.insert(it.key(), it.value());
    for (const Waiting& formula : std::exchange(m_waitingForCache, {})) {
        if (!takeStored(formula.key)) {
            queue(formula.key, formula.tex, formula.display);
            continue;
        }
        --m_pending;
        m_lastUse.insert(formula.key, ++m_useClock);
        m_cacheDirty = true;
        emit formulaFinished(formula.tex, formula.display);
    }
}

bool MathTypesetter::takeStored(const QString& key)
{
    const auto it = m_stored.find(key);
    if (it == m_stored.end())
        return false;
    // The file is outside input to QtSvg like an answer's SVG: nothing in it may reach beyond itself.
    const QByteArray svg = sanitizeSvg(*it);
    m_stored.erase(it);
    if (svg.isEmpty()) {
        m_lastUse.remove(key);
        return false;
    }
    m_cache.insert(key, { Status::Ready, svg });
    return true;
}

void MathTypesetter::saveCache()
{
    if (m_saveTimer)
        m_saveTimer->stop();
    // Nothing can be new before the file is read (every formula waits for it); a typesetter that goes
    // sooner leaves the file as it is.
    if (!m_cacheDirty || m_cacheFile.isEmpty() || m_cacheReading)
        return;
    m_cacheDirty = false;
    struct Entry {
        quint64 use;
        QString key;
        QByteArray svg;
    };
    std::vector<Entry> entries;
    for (auto it = m_cache.cbegin(); it != m_cache.cend(); ++it) {
        if (it->status == Status::Ready)
            entries.push_back({ m_lastUse.value(it.key()), it.key(), it->svg });
    }
    // Formulas of the file not shown in this run stay, behind the ones shown.
    for (auto it = m_stored.cbegin(); it != m_stored.cend(); ++it)
        entries.push_back({ m_lastUse.value(it.key()), it.key(), it.value() });
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.use > b.use; });

    QByteArray body;
    QDataStream bodyOut(&body, QIODevice::WriteOnly);
    bodyOut.setVersion(kStreamVersion);
    const qsizetype room = kMaxCacheFileBytes - 64 - version().size();
    quint32 count = 0;
    for (const Entry& entry : entries) {
        const qsizetype size = 4 + entry.key.size() * 2 + 4 + entry.svg.size();
        if (body.size() + size > room)
            continue; // a smaller, older one may still fit
        bodyOut << entry.key << entry.svg;
        ++count;
    }
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(kStreamVersion);
    out << kCacheMagic << kCacheFormat << version() << count;
    bytes += body;

    // Written on the files worker, one write after the other (whether or not the engine runs), so the
    // main thread never waits for the disk and an older write never lands last.
    foundation::runOnWorker(
        foundation::Worker::Files, nullptr,
        [path = m_cacheFile, bytes = std::move(bytes)] {
            if (!foundation::Paths::makePrivateDir(QFileInfo(path).absolutePath()))
                return;
            if (const auto error = foundation::saveFileAtomically(path, bytes))
                qCWarning(lcMath).noquote() << "the formula cache was not saved:" << error->description();
        },
        [](const foundation::Outcome<void>&) {});
}

} // namespace velmora::widgets

#include "MathTypesetter.moc"
