#pragma once

#include "Velmora/ModelAccess/LLMModelsManager.h"
#include "Velmora/ModelAccess/RemoteModelItem.h"

#include <QCoroTask>
#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <memory>
#include <optional>

namespace velmora::modelaccess {

namespace detail {
struct CatalogueFetch;
}

// The catalogue of models the maker's gateway offers to the "account" source, grouped by
// provider. The last good catalogue is kept in "model_directory_cache.json" in the cache directory
// and shown at start-up until a refresh succeeds. Main thread.
class ModelSelectionManager final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList providers READ providers NOTIFY providersChanged)
    Q_PROPERTY(bool isFetching READ isFetching NOTIFY isFetchingChanged)
    Q_PROPERTY(QDateTime lastUpdatedAt READ lastUpdatedAtValue NOTIFY lastUpdatedAtChanged)
    Q_PROPERTY(QString errorMessage READ errorMessageValue NOTIFY errorMessageChanged)
    Q_PROPERTY(bool isLoggedIn READ isLoggedIn WRITE setIsLoggedIn NOTIFY isLoggedInChanged)
public:
    static inline constexpr const char* kCacheFileName = "model_directory_cache.json";
    // Far beyond any catalogue: a larger file is not read.
    static constexpr qint64 kMaxCacheFileBytes = 64 * 1024 * 1024;

    // Created on first use; reads the shipped catalogue and the cache file at once.
    static ModelSelectionManager& shared();
    // Tests put their own instance in place (nullptr: the next shared() makes a new one).
    static void setSharedForTesting(ModelSelectionManager* manager);

    explicit ModelSelectionManager(QString cacheURL = defaultCacheURL(), QObject* parent = nullptr);
    // Callers still waiting on a refresh return at once; the fetch itself runs to its end and its
    // answer is dropped.
    ~ModelSelectionManager() override;

    static QString defaultCacheURL();

    const QList<Model>& localModels() const { return m_localModels; }
    const QStringList& providers() const { return m_providers; }
    const QMap<QString, QList<RemoteModelItem>>& modelsByProvider() const { return m_modelsByProvider; }
    bool isFetching() const { return m_isFetching; }
    const std::optional<QDateTime>& lastUpdatedAt() const { return m_lastUpdatedAt; }
    const std::optional<QString>& errorMessage() const { return m_errorMessage; }
    const QString& cacheURL() const { return m_cacheURL; }

    // Whether an account user is signed in. While false every entry needs sign-in, while true none
    // does. The mark depends on nothing else, so a change re-marks the loaded entries at once (a
    // catalogue read from the cache at start must not keep asking a signed-in user to sign in).
    bool isLoggedIn() const { return m_isLoggedIn; }
    void setIsLoggedIn(bool loggedIn);

    // Fetches the catalogue and publishes it; a failure only sets errorMessage. Never throws.
    // A refresh asked for while one runs joins it and ends with it, so one answer at a time lands
    // and isFetching stays true until it has.
    QCoro::Task<void> refresh();

Q_SIGNALS:
    void providersChanged();
    void modelsByProviderChanged();
    void isFetchingChanged();
    void lastUpdatedAtChanged();
    void errorMessageChanged();
    void isLoggedInChanged();

private:
    static QCoro::Task<void> fetch(
        QPointer<ModelSelectionManager> self, std::shared_ptr<detail::CatalogueFetch> running);
    void publish(const servicekit::AvailableModelsData& data, std::optional<double> storedCopyTimestamp);
    QDateTime lastUpdatedAtValue() const { return m_lastUpdatedAt.value_or(QDateTime()); }
    QString errorMessageValue() const { return m_errorMessage.value_or(QString()); }
    void loadCache();
    void writeCache(const QDateTime& timestamp) const;
    void setFetching(bool fetching);
    void setErrorMessage(std::optional<QString> message);
    void markSignIn(QMap<QString, QList<RemoteModelItem>>& modelsByProvider) const;

    QList<Model> m_localModels;
    QStringList m_providers;
    QMap<QString, QList<RemoteModelItem>> m_modelsByProvider;
    bool m_isFetching = false;
    bool m_isLoggedIn = false;
    std::optional<QDateTime> m_lastUpdatedAt;
    std::optional<QString> m_errorMessage;
    QString m_cacheURL;
    std::shared_ptr<detail::CatalogueFetch> m_fetch; // the running fetch, shared with its waiters
};

} // namespace velmora::modelaccess
