#pragma once

#include "Platform/Network/RequestProvider.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <memory>
#include <optional>

namespace velmora::servicekit {

// One stored answer: the raw body with its entity tag and the time it was stored.
struct CacheEntry {
    QString urlKey;
    double timestamp = 0; // seconds since 1970, from the configured clock
    std::optional<QString> etag; // exactly as the server sent it, quotes and W/ included
    QByteArray data;
    bool operator==(const CacheEntry&) const = default;

    // {"urlKey","timestamp","etag"?,"data" (base64)}; nullopt for anything unusable.
    static std::optional<CacheEntry> decode(const QByteArray& json);
    QByteArray encode() const;
};

// 64 lowercase hexadecimal digits of the SHA-256 of the text's UTF-8 bytes.
QString sha256Hex(const QString& text);

// The last good answer per request URL, one file each, read anew at every lookup. Every failure
// is silent: a file that cannot be read or decoded is no entry, a failed write keeps the old file.
class ResponseCache {
public:
    // A larger file is not read: no answer of the server comes near it.
    static constexpr qint64 kMaxEntryBytes = 64 * 1024 * 1024;

    // Tries once to create the directory.
    explicit ResponseCache(QString directory);

    const QString& directory() const { return m_directory; }
    QString fileURL(const QString& key) const; // <directory>/<sha256Hex(key)>.json

    // Saved on the files worker, in the order written; lookups find it at once. Main thread.
    void write(const CacheEntry& entry, const QString& key) const;
    std::optional<CacheEntry> read(const QString& key) const;

private:
    // Entries written and not yet saved, by file, each with the number of its write: a later write's
    // entry stays until its own save is done.
    struct Saving {
        struct Entry {
            quint64 number = 0;
            CacheEntry entry;
        };
        QHash<QString, Entry> entries;
        quint64 lastNumber = 0;
    };

    static std::shared_ptr<Saving> savingEntries();

    QString m_directory;
    std::shared_ptr<Saving> m_saving;
};

// Makes a request conditional when the cache holds an entity tag for its URL.
class ETagRequestPlugin final : public network::RequestPlugin {
public:
    ETagRequestPlugin(std::shared_ptr<const ResponseCache> cache, bool enabled);

    QNetworkRequest prepare(QNetworkRequest request, const network::Target& target) override;

    bool enabled() const { return m_enabled; }

private:
    std::shared_ptr<const ResponseCache> m_cache;
    bool m_enabled;
};

} // namespace velmora::servicekit
