#include "Velmora/ModelAccess/ModelSelectionManager.h"

#include "Platform/Foundation/CacheFile.h"
#include "Platform/Foundation/FileSave.h"
#include "Platform/Foundation/Paths.h"
#include "Platform/Foundation/Worker.h"
#include "Velmora/ModelAccess/BackendClientFactory.h"

#include <QDir>

#include <coroutine>
#include <cstdio>
#include <vector>

namespace velmora::modelaccess {

using namespace servicekit::json;

namespace detail {
// One catalogue fetch and the refreshes waiting for it. Ending it resumes them at once, inside the
// call that ends it, so a destroyed manager leaves nothing waiting.
struct CatalogueFetch {
    bool ended = false;
    std::vector<std::coroutine_handle<>> waiting;
};
} // namespace detail

namespace {

ModelSelectionManager* s_shared = nullptr;

void endFetch(std::shared_ptr<detail::CatalogueFetch> running)
{
    running->ended = true;
    for (const std::coroutine_handle<> waiting : std::exchange(running->waiting, {}))
        waiting.resume();
}

class FetchEnded {
public:
    explicit FetchEnded(std::shared_ptr<detail::CatalogueFetch> running)
        : m_running(std::move(running))
    {
    }
    bool await_ready() const noexcept { return m_running->ended; }
    void await_suspend(std::coroutine_handle<> waiting) { m_running->waiting.push_back(waiting); }
    void await_resume() const noexcept { }

private:
    std::shared_ptr<detail::CatalogueFetch> m_running;
};

// The cache file counts time from 2001-01-01 00:00 UTC, as the format always has.
constexpr double kReferenceDateOffset = 978307200.0;

double secondsSinceReferenceDate(const QDateTime& date)
{
    return static_cast<double>(date.toMSecsSinceEpoch()) / 1000.0 - kReferenceDateOffset;
}

QDateTime dateFromReferenceSeconds(double seconds)
{
    return QDateTime::fromMSecsSinceEpoch(
        static_cast<qint64>(std::llround((seconds + kReferenceDateOffset) * 1000.0)), Qt::UTC);
}

} // namespace

ModelSelectionManager& ModelSelectionManager::shared()
{
    if (!s_shared)
        s_shared = new ModelSelectionManager(); // lives as long as the process
    return *s_shared;
}

void ModelSelectionManager::setSharedForTesting(ModelSelectionManager* manager)
{
    s_shared = manager;
}

QString ModelSelectionManager::defaultCacheURL()
{
    QString directory = foundation::Paths::cacheDir();
    if (directory.isEmpty())
        directory = QDir::tempPath();
    return directory + QLatin1Char('/') + QString::fromLatin1(kCacheFileName);
}

ModelSelectionManager::ModelSelectionManager(QString cacheURL, QObject* parent)
    : QObject(parent)
    , m_cacheURL(std::move(cacheURL))
{
    for (const ModelCategory& category : LLMModelsManager::shared().modelCategories())
        m_localModels.append(category.models);
    loadCache();
}

ModelSelectionManager::~ModelSelectionManager()
{
    if (auto running = std::exchange(m_fetch, nullptr))
        endFetch(std::move(running));
}

void ModelSelectionManager::loadCache()
{
    // Read while the manager is made, so the first reader sees the catalogue; only a regular file of
    // a sane size, so that nothing put at the path can hold up the start.
    const auto bytes = foundation::readCacheFile(m_cacheURL, kMaxCacheFileBytes);
    if (!bytes)
        return;
    try {
        const Json root = parse(*bytes);
        requireObject(root, QString());
        const QStringList providers
            = toStringList(requireMember(root, "providers", QString()), QStringLiteral("providers"));
        const Json& groups = requireObject(
            requireMember(root, "modelsByProvider", QString()), QStringLiteral("modelsByProvider"));
        QMap<QString, QList<RemoteModelItem>> modelsByProvider;
        for (auto it = groups.begin(); it != groups.end(); ++it) {
            const QString path = memberPath(QStringLiteral("modelsByProvider"), it.key().c_str());
            requireArray(it.value(), path);
            QList<RemoteModelItem> items;
            for (size_t i = 0; i < it.value().size(); ++i)
                items.append(RemoteModelItem::fromJson(it.value()[i], elementPath(path, i)));
            modelsByProvider.insert(QString::fromStdString(it.key()), items);
        }
        const double timestamp = requiredDouble(root, "timestamp", QString());

        markSignIn(modelsByProvider);
        m_providers = providers;
        m_modelsByProvider = std::move(modelsByProvider);
        m_lastUpdatedAt = dateFromReferenceSeconds(timestamp);
        m_errorMessage.reset();
    } catch (const servicekit::DecodingError&) {
        // A damaged cache is as good as none; the next successful refresh replaces it.
    }
}

void ModelSelectionManager::writeCache(const QDateTime& timestamp) const
{
    OrderedJson groups = OrderedJson::object();
    for (auto it = m_modelsByProvider.begin(); it != m_modelsByProvider.end(); ++it) {
        OrderedJson items = OrderedJson::array();
        for (const RemoteModelItem& item : it.value())
            items.push_back(item.toJson());
        groups[utf8(it.key())] = std::move(items);
    }
    OrderedJson root = OrderedJson::object();
    root["providers"] = stringArray(m_providers);
    root["modelsByProvider"] = std::move(groups);
    root["timestamp"] = secondsSinceReferenceDate(timestamp);

    // A cache that cannot be written keeps the last one whole; the next refresh tries again. Saved on
    // the files worker (a save syncs the disk), after any save asked for before; left unsaved at the
    // program's end. This run reads it no more: what it holds is in memory already.
    foundation::runOnWorker(
        foundation::Worker::Files, nullptr,
        [path = m_cacheURL, bytes = QByteArray::fromStdString(root.dump())] {
            foundation::saveFileAtomically(path, bytes);
        },
        [](const foundation::Outcome<void>&) {}, foundation::AtProgramEnd::Drop);
}

void ModelSelectionManager::setFetching(bool fetching)
{
    m_isFetching = fetching;
    Q_EMIT isFetchingChanged();
}

void ModelSelectionManager::setErrorMessage(std::optional<QString> message)
{
    m_errorMessage = std::move(message);
    Q_EMIT errorMessageChanged();
}

void ModelSelectionManager::markSignIn(QMap<QString, QList<RemoteModelItem>>& modelsByProvider) const
{
    for (QList<RemoteModelItem>& items : modelsByProvider) {
        for (RemoteModelItem& item : items)
            item.needsSignIn = !m_isLoggedIn;
    }
}

void ModelSelectionManager::setIsLoggedIn(bool loggedIn)
{
    if (loggedIn == m_isLoggedIn)
        return;
    m_isLoggedIn = loggedIn;
    Q_EMIT isLoggedInChanged();
    if (m_modelsByProvider.isEmpty())
        return;
    markSignIn(m_modelsByProvider);
    Q_EMIT modelsByProviderChanged();
}

QCoro::Task<void> ModelSelectionManager::refresh()
{
    std::shared_ptr<detail::CatalogueFetch> running = m_fetch;
    if (!running) {
        // An earlier failure's text stays visible while this fetch runs.
        running = m_fetch = std::make_shared<detail::CatalogueFetch>();
        setFetching(true);
        fetch(this, running);
    }
    // Only the fetch is read after the await: the manager may be gone by then.
    FetchEnded ended(std::move(running));
    co_await ended;
}

QCoro::Task<void> ModelSelectionManager::fetch(
    QPointer<ModelSelectionManager> self, std::shared_ptr<detail::CatalogueFetch> running)
{
    const std::unique_ptr<servicekit::ModelsAPI> api = BackendClientFactory::makeModelsAPI();
    std::optional<servicekit::AvailableModelsData> data;
    std::exception_ptr failure;
    try {
        auto answer = api->fetchAvailableModels(servicekit::Mode::Effective, std::nullopt, std::nullopt);
        data = co_await std::move(answer);
    } catch (...) {
        failure = std::current_exception();
    }
    // The manager's destructor ended this fetch and its waiters: the answer has nobody to go to.
    if (running->ended || !self)
        co_return;
    self->m_fetch.reset();
    if (data)
        self->publish(*data, api->storedCopyTimestamp());
    else
        self->setErrorMessage(servicekit::describeError(failure));
    // A refresh asked for by a listener of the new catalogue has started a fetch of its own.
    if (self && !self->m_fetch)
        self->setFetching(false);
    endFetch(std::move(running));
}

void ModelSelectionManager::publish(
    const servicekit::AvailableModelsData& data, std::optional<double> storedCopyTimestamp)
{
    QMap<QString, QList<RemoteModelItem>> modelsByProvider;
    for (const servicekit::ModelInfo& info : data.models)
        modelsByProvider[info.provider].append(RemoteModelItem::from(info));
    markSignIn(modelsByProvider);

    m_providers = data.providers;
    Q_EMIT providersChanged();
    m_modelsByProvider = std::move(modelsByProvider);
    Q_EMIT modelsByProviderChanged();
    // A failed fetch that the models client answered from its stored copy is no update: the list
    // keeps the time it was fetched, so a stale list never reads as new.
    QDateTime updatedAt = QDateTime::currentDateTimeUtc();
    if (storedCopyTimestamp) {
        updatedAt = m_lastUpdatedAt.value_or(
            QDateTime::fromMSecsSinceEpoch(qint64(*storedCopyTimestamp * 1000.0), Qt::UTC));
        std::fprintf(stderr,
            "[ModelSelectionManager] the catalogue could not be fetched; showing the copy from %s\n",
            qPrintable(updatedAt.toString(Qt::ISODate)));
    }
    m_lastUpdatedAt = updatedAt;
    Q_EMIT lastUpdatedAtChanged();
    setErrorMessage(std::nullopt);

    // The same time as lastUpdatedAt, so the next start shows the same date.
    writeCache(updatedAt);
}

} // namespace velmora::modelaccess
