#include "Velmora/ModelAccess/ModelSelectionManager.h"

#include "Platform/Foundation/FileSave.h"
#include "Platform/Foundation/Paths.h"
#include "Velmora/ModelAccess/BackendClientFactory.h"

#include <QDir>
#include <QFile>

#include <cstdio>

namespace velmora::modelaccess {

using namespace servicekit::json;

namespace {

ModelSelectionManager* s_shared = nullptr;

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

void ModelSelectionManager::loadCache()
{
    QFile file(m_cacheURL);
    if (!file.open(QIODevice::ReadOnly))
        return;
    try {
        const Json root = parse(file.readAll());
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

    // A cache that cannot be written keeps the last one whole; the next refresh tries again.
    foundation::saveFileAtomically(m_cacheURL, QByteArray::fromStdString(root.dump()));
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
    // An earlier failure's text stays visible while this fetch runs.
    setFetching(true);

    const std::unique_ptr<servicekit::ModelsAPI> api = BackendClientFactory::makeModelsAPI();
    std::optional<servicekit::AvailableModelsData> data;
    std::exception_ptr failure;
    try {
        data = co_await api->fetchAvailableModels(servicekit::Mode::Effective, std::nullopt, std::nullopt);
    } catch (...) {
        failure = std::current_exception();
    }

    if (!data) {
        setErrorMessage(servicekit::describeError(failure));
        setFetching(false);
        co_return;
    }

    QMap<QString, QList<RemoteModelItem>> modelsByProvider;
    for (const servicekit::ModelInfo& info : data->models)
        modelsByProvider[info.provider].append(RemoteModelItem::from(info));
    markSignIn(modelsByProvider);

    m_providers = data->providers;
    Q_EMIT providersChanged();
    m_modelsByProvider = std::move(modelsByProvider);
    Q_EMIT modelsByProviderChanged();
    // A failed fetch that the models client answered from its stored copy is no update: the list
    // keeps the time it was fetched, so a stale list never reads as new.
    QDateTime updatedAt = QDateTime::currentDateTimeUtc();
    if (const std::optional<double> storedAt = api->storedCopyTimestamp()) {
        updatedAt
            = m_lastUpdatedAt.value_or(QDateTime::fromMSecsSinceEpoch(qint64(*storedAt * 1000.0), Qt::UTC));
        std::fprintf(stderr,
            "[ModelSelectionManager] the catalogue could not be fetched; showing the copy from %s\n",
            qPrintable(updatedAt.toString(Qt::ISODate)));
    }
    m_lastUpdatedAt = updatedAt;
    Q_EMIT lastUpdatedAtChanged();
    setErrorMessage(std::nullopt);

    // The same time as lastUpdatedAt, so the next start shows the same date.
    writeCache(updatedAt);
    setFetching(false);
}

} // namespace velmora::modelaccess
