#include "VelmoraServiceKit/ResponseCache.h"

#include "VelmoraServiceKit/JsonCoding.h"

#include "Platform/Foundation/CacheFile.h"
#include "Platform/Foundation/FileSave.h"
#include "Platform/Foundation/Paths.h"
#include "Platform/Foundation/Worker.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>

namespace velmora::servicekit {

using namespace json;

std::optional<CacheEntry> CacheEntry::decode(const QByteArray& bytes)
{
    try {
        const Json root = parse(bytes);
        requireObject(root, QString());
        CacheEntry entry;
        entry.urlKey = requiredString(root, "urlKey", QString());
        entry.timestamp = requiredDouble(root, "timestamp", QString());
        entry.etag = optionalString(root, "etag", QString());
        const QString data = requiredString(root, "data", QString());
        auto decoded
            = QByteArray::fromBase64Encoding(data.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded || data.size() % 4 != 0)
            return std::nullopt;
        entry.data = std::move(*decoded);
        return entry;
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

QByteArray CacheEntry::encode() const
{
    OrderedJson object = OrderedJson::object();
    object["urlKey"] = utf8(urlKey);
    object["timestamp"] = timestamp;
    if (etag)
        object["etag"] = utf8(*etag);
    object["data"] = data.toBase64().toStdString();
    return QByteArray::fromStdString(object.dump());
}

QString sha256Hex(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Shared by every cache of the process: two caches of one folder (the models client's and its entity
// tag plugin's) find what either wrote. Main thread.
std::shared_ptr<ResponseCache::Saving> ResponseCache::savingEntries()
{
    static const auto saving = std::make_shared<Saving>();
    return saving;
}

ResponseCache::ResponseCache(QString directory)
    : m_directory(std::move(directory))
    , m_saving(savingEntries())
{
    foundation::Paths::makePrivateDir(m_directory);
}

QString ResponseCache::fileURL(const QString& key) const
{
    return m_directory + QLatin1Char('/') + sha256Hex(key) + QStringLiteral(".json");
}

void ResponseCache::write(const CacheEntry& entry, const QString& key) const
{
    const QString path = fileURL(key);
    if (!QFileInfo::exists(m_directory))
        foundation::Paths::makePrivateDir(m_directory);
    // Readers see the old file or the new one whole, never a half-written one; a cache that cannot be
    // written (a full disk) keeps answering with the old entry. Saved on the files worker (a save
    // syncs the disk), after any save asked for before; until then lookups find it in memory. Left
    // unsaved at the program's end.
    const quint64 number = ++m_saving->lastNumber;
    m_saving->entries.insert(path, { number, entry });
    foundation::runOnWorker(
        foundation::Worker::Files, nullptr,
        [path, bytes = entry.encode()] { foundation::saveFileAtomically(path, bytes); },
        [saving = m_saving, path, number](const foundation::Outcome<void>&) {
            if (const auto it = saving->entries.constFind(path);
                it != saving->entries.cend() && it->number == number)
                saving->entries.erase(it);
        },
        foundation::AtProgramEnd::Drop);
}

std::optional<CacheEntry> ResponseCache::read(const QString& key) const
{
    if (const auto it = m_saving->entries.constFind(fileURL(key)); it != m_saving->entries.cend())
        return it->entry;
    // Read as requests are prepared, on the main thread: only a regular file, so that nothing put in
    // its place (a pipe) can hold the program up; an answer is base64 in JSON, a third larger.
    const auto bytes = foundation::readCacheFile(fileURL(key), kMaxEntryBytes);
    if (!bytes)
        return std::nullopt;
    return CacheEntry::decode(*bytes);
}

ETagRequestPlugin::ETagRequestPlugin(std::shared_ptr<const ResponseCache> cache, bool enabled)
    : m_cache(std::move(cache))
    , m_enabled(enabled)
{
}

QNetworkRequest ETagRequestPlugin::prepare(QNetworkRequest request, const network::Target&)
{
    if (!m_enabled || request.url().isEmpty())
        return request;
    const auto entry = m_cache->read(request.url().toString(QUrl::FullyEncoded));
    if (!entry || !entry->etag || entry->etag->isEmpty())
        return request;
    const QByteArray tag = entry->etag->toUtf8();
    // A tag with a line break in it would write headers of its own; such a file is not ours.
    for (const char c : tag) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return request;
    }
    const QByteArray existing = request.rawHeader("If-None-Match");
    request.setRawHeader("If-None-Match", existing.isEmpty() ? tag : existing + ", " + tag);
    return request;
}

} // namespace velmora::servicekit
