#include "Platform/Widgets/Markdown/MathTypesetter.h"

#include <QCoreApplication>
#include <QFile>
#include <QJSEngine>
#include <QLoggingCategory>
#include <QPointer>
#include <QThread>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace velmora::widgets {

Q_LOGGING_CATEGORY(lcMath, "velmora.markdown.math", QtInfoMsg)

namespace {

constexpr qsizetype kMaxCacheEntries = 4000;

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

} // namespace

namespace detail {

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
        m_function = QJSValue();
        std::lock_guard lock(m_mutex);
        m_engine.reset();
    }

    void setTimeLimit(std::chrono::milliseconds limit)
    {
        std::lock_guard lock(m_mutex);
        m_limit = limit;
    }

    // Stops a running formula from another thread (shutdown).
    void interrupt()
    {
        std::lock_guard lock(m_mutex);
        if (m_engine)
            m_engine->setInterrupted(true);
    }

    Q_INVOKABLE void run(const QString& key, const QString& tex, bool display)
    {
        QByteArray svg;
        if (ensureEngine()) {
            {
                std::lock_guard lock(m_mutex);
                m_deadline = std::chrono::steady_clock::now() + m_limit;
                m_busy = true;
            }
            m_wake.notify_all();
            const QJSValue result = m_function.call({ QJSValue(tex), QJSValue(display) });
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
                m_function = QJSValue();
                m_engine.reset();
            } else if (result.isString()) {
                svg = result.toString().toUtf8();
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
            return !m_function.isUndefined();
        if (m_loadFailed)
            return false;
        QString source = m_script;
        if (source.isEmpty()) {
            QFile file(QStringLiteral(":/velmora/mathjax/velmora-mathjax.js"));
            if (!file.open(QIODevice::ReadOnly)) {
                qCWarning(lcMath) << "the MathJax bundle is missing; formulas stay text";
                m_loadFailed = true;
                return false;
            }
            source = QString::fromUtf8(file.readAll());
        }
        auto engine = std::make_unique<QJSEngine>();
        const QJSValue loaded = engine->evaluate(source, QStringLiteral("velmora-mathjax.js"));
        QJSValue function = engine->globalObject().property(QStringLiteral("velmoraTexToSvg"));
        if (loaded.isError() || !function.isCallable()) {
            qCWarning(lcMath) << "MathJax did not load:" << loaded.toString();
            m_loadFailed = true;
            return false;
        }
        m_function = function;
        std::lock_guard lock(m_mutex);
        m_engine = std::move(engine);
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

    QString m_script;
    std::unique_ptr<QJSEngine> m_engine;
    QJSValue m_function;
    bool m_loadFailed = false;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::chrono::milliseconds m_limit;
    std::chrono::steady_clock::time_point m_deadline;
    bool m_busy = false;
    bool m_interrupted = false;
    bool m_stop = false;
    std::thread m_watchdog;
};

} // namespace detail

MathTypesetter& MathTypesetter::shared()
{
    static QPointer<MathTypesetter> instance;
    if (!instance)
        instance = new MathTypesetter({}, QCoreApplication::instance());
    return *instance;
}

MathTypesetter::MathTypesetter(QString script, QObject* parent)
    : QObject(parent)
    , m_script(std::move(script))
{
}

MathTypesetter::~MathTypesetter()
{
    if (!m_thread)
        return;
    m_worker->interrupt();
    m_thread->quit();
    m_thread->wait();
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
    connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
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
    if (const auto it = m_cache.constFind(key); it != m_cache.constEnd())
        return *it;
    if (tex.trimmed().isEmpty() || tex.size() > kMaxFormulaLength)
        return { Status::Failed, {} };
    if (m_cache.size() >= kMaxCacheEntries) {
        // Keep what is still on its way; results are cheap to make again.
        for (auto it = m_cache.begin(); it != m_cache.end();)
            it = it->status == Status::Pending ? std::next(it) : m_cache.erase(it);
    }
    if (!m_thread)
        start();
    m_cache.insert(key, { Status::Pending, {} });
    ++m_pending;
    QMetaObject::invokeMethod(m_worker, "run", Qt::QueuedConnection, Q_ARG(QString, key), Q_ARG(QString, tex),
        Q_ARG(bool, display));
    return { Status::Pending, {} };
}

void MathTypesetter::finish(const QString& key, const QString& tex, bool display, const QByteArray& svg)
{
    --m_pending;
    m_cache.insert(key, { svg.isEmpty() ? Status::Failed : Status::Ready, svg });
    emit formulaFinished(tex, display);
}

} // namespace velmora::widgets

#include "MathTypesetter.moc"
