/*
 * Keeps the user's settings in memory and mirrors them to a JSON file. The constructor reads the
 * file into m_stored; reads look there first and then in m_registered, which is never written out.
 * A change updates m_stored under m_mutex, raises m_changes and wakes a writer thread, which saves
 * a snapshot without holding the lock, so a slow disk does not hold up readers. Comparing
 * m_written with m_changes tells flush() and the destructor whether a save is still due. Signals
 * are emitted or queued towards the object's own thread.
 */
#include "Platform/Foundation/UserDefaults.h"

#include "Platform/Foundation/Paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::foundation {

namespace {

using Json = nlohmann::ordered_json;

// JSON has no dates or byte strings, so each is written as an object with one of these keys as its
// only entry. The keys are part of the file format: changing one makes values already saved read
// back as plain maps.
constexpr const char* kDateTag = "$date";
constexpr const char* kDataTag = "$data";

// Turns a value into what the file can hold, calling itself for lists and maps. Integer kinds are
// widened to 64 bits, signed or unsigned, and a QStringList becomes an ordinary array, so those
// distinctions do not survive fromJson().
Json toJson(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::Char:
    case QMetaType::SChar:
        return static_cast<std::int64_t>(value.toLongLong());
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::UChar:
        return static_cast<std::uint64_t>(value.toULongLong());
    case QMetaType::Double:
    case QMetaType::Float:
        return value.toDouble();
    case QMetaType::QString:
        return value.toString().toStdString();
    case QMetaType::QByteArray:
        return Json { { kDataTag, value.toByteArray().toBase64().toStdString() } };
    case QMetaType::QDateTime:
        // Written in UTC, so the moment stays the same when the machine's time zone changes;
        // milliseconds are kept, anything finer is not.
        return Json { { kDateTag, value.toDateTime().toUTC().toString(Qt::ISODateWithMs).toStdString() } };
    case QMetaType::QStringList: {
        Json array = Json::array();
        for (const QString& item : value.toStringList())
            array.push_back(item.toStdString());
        return array;
    }
    case QMetaType::QVariantList: {
        Json array = Json::array();
        for (const QVariant& item : value.toList())
            array.push_back(toJson(item));
        return array;
    }
    case QMetaType::QVariantMap: {
        Json object = Json::object();
        const QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            object[it.key().toStdString()] = toJson(it.value());
        return object;
    }
    // Other kinds are kept as their text where they have one, and as JSON null where they do not.
    default:
        if (value.canConvert<QString>())
            return value.toString().toStdString();
        return nullptr;
    }
}

// The inverse of toJson() for the canonical kinds. It calls itself once per level of nesting,
// which is why load() limits the depth before anything gets here.
QVariant fromJson(const Json& json)
{
    switch (json.type()) {
    case Json::value_t::boolean:
        return json.get<bool>();
    case Json::value_t::number_integer:
        return QVariant::fromValue<qint64>(json.get<std::int64_t>());
    // The parser reports every integer without a minus sign as unsigned. Folding those that fit
    // into qint64 gives 5 and -5 the same kind; only values above 9223372036854775807 stay
    // quint64.
    case Json::value_t::number_unsigned: {
        const auto v = json.get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()))
            return QVariant::fromValue<qint64>(static_cast<qint64>(v));
        return QVariant::fromValue<quint64>(v);
    }
    case Json::value_t::number_float:
        return json.get<double>();
    case Json::value_t::string:
        return QString::fromStdString(json.get<std::string>());
    case Json::value_t::array: {
        QVariantList list;
        for (const Json& item : json)
            list.append(fromJson(item));
        return list;
    }
    case Json::value_t::object: {
        // Only an object with exactly this one key and a text value counts as a tagged date: with
        // a second key beside it, it stays a map. The same holds for the data tag below.
        if (json.size() == 1 && json.contains(kDateTag) && json[kDateTag].is_string())
            return QDateTime::fromString(
                QString::fromStdString(json[kDateTag].get<std::string>()), Qt::ISODateWithMs);
        if (json.size() == 1 && json.contains(kDataTag) && json[kDataTag].is_string())
            return QByteArray::fromBase64(QByteArray::fromStdString(json[kDataTag].get<std::string>()));
        QVariantMap map;
        for (auto it = json.begin(); it != json.end(); ++it)
            map.insert(QString::fromStdString(it.key()), fromJson(it.value()));
        return map;
    }
    default:
        return {};
    }
}

// Whether the JSON text nests arrays and objects deeper than `limit`, brackets inside strings
// not counted. Checked before parsing, so a hostile file costs one pass over its bytes.
bool nestsDeeperThan(const QByteArray& bytes, int limit)
{
    // With a limit of 2, "[[[" is refused at its third bracket, while ["[[["] only reaches depth
    // 1. A backslash shields the character after it, so an escaped quote does not end the string.
    // Unbalanced text needs no care here, as the parser rejects it later.
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : bytes) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// Guards the creation and the reset of g_standard, not the settings inside it; those have their
// own m_mutex.
std::mutex g_standardMutex;
std::unique_ptr<UserDefaults> g_standard;

} // namespace

UserDefaults::UserDefaults(QString filePath, QObject* parent)
    : QObject(parent)
    , m_filePath(std::move(filePath))
{
    load();
}

// Returns only once pending changes have been through a write: the writer leaves its loop when
// nothing is left to save. The flag is set under m_mutex so that the writer cannot miss it between
// testing its condition and falling asleep. Without any change there is no thread to join.
UserDefaults::~UserDefaults()
{
    {
        std::unique_lock lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    if (m_writer.joinable())
        m_writer.join();
}

// The file is read while the lock is held, so a second thread asking meanwhile waits and gets the
// same loaded object. Without an application object, the new object stays with the thread that
// asked first.
UserDefaults& UserDefaults::standard()
{
    std::lock_guard lock(g_standardMutex);
    if (!g_standard) {
        g_standard = std::make_unique<UserDefaults>(Paths::configDir() + QStringLiteral("/defaults.json"));
        // Change signals belong on the main thread, whoever asked first.
        if (auto* app = QCoreApplication::instance())
            g_standard->moveToThread(app->thread());
    }
    return *g_standard;
}

// References handed out by standard() dangle after this; the next standard() call reads the file
// again.
void UserDefaults::resetStandardForTesting()
{
    std::lock_guard lock(g_standardMutex);
    g_standard.reset();
}

// Called from the constructor, before the writer thread exists or another thread can know the
// object, which is why the members are set without m_mutex.
void UserDefaults::load()
{
    // The file may hold everything the user set (a permission slip after a sudo run, a disk error, a
    // folder or a pipe put there by mistake): keep it as it is and run on settings held in memory only.
    const auto refuse = [this](ReadRefusal refusal, const QString& why) {
        m_writeBlocked = true;
        m_readRefusal = std::move(refusal);
        std::fprintf(stderr,
            "UserDefaults: cannot read %s: %s; starting with empty settings that will not be saved\n",
            qPrintable(m_filePath), qPrintable(why));
    };
    const auto notARegularFile
        = [&refuse] { refuse({ .notARegularFile = true }, QStringLiteral("it is not a regular file")); };
    const auto unreadable = [&refuse](const QString& reason) { refuse({ .reason = reason }, reason); };

    // Links are followed, as the writer follows them. Nothing to look at (no file, a link that leads
    // nowhere, a folder on the way that cannot be entered): start empty, and the first change says
    // what keeps it from being written.
    const QByteArray native = QFile::encodeName(m_filePath);
    struct stat status { };
    if (::stat(native.constData(), &status) != 0)
        return;
    // Only a regular file is opened: a pipe would hold the start until someone wrote to it, and
    // opening a device can do something of its own.
    if (!S_ISREG(status.st_mode))
        return notARegularFile();
    // Something may take the file's place after the look above: without O_NONBLOCK opening a pipe
    // would wait for a writer, and the type is checked again on what was opened.
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // The file vanished between the look and the opening: the same as having had none, so
        // saving stays allowed.
        if (errno == ENOENT)
            return;
        return unreadable(QString::fromLocal8Bit(std::strerror(errno)));
    }
    struct stat opened { };
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        return notARegularFile();
    }
    QFile file;
    // Once open succeeds the QFile owns the descriptor and closes it; until then it has to be
    // closed by hand.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return unreadable(file.errorString());
    }
    const QByteArray bytes = file.readAll();
    // Checked before parsing: half a file would look like broken JSON and be moved aside, although
    // the file itself may be whole.
    if (file.error() != QFileDevice::NoError)
        return unreadable(file.errorString());
    file.close();
    const bool tooDeep = nestsDeeperThan(bytes, kMaximumNestingDepth);
    // A text nested too deeply is never parsed; the null put in its place fails the object test
    // below and so takes the path of a broken file. An empty file takes that path too, since no
    // bytes are not valid JSON.
    Json json = tooDeep ? Json(nullptr)
                        : Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded() || !json.is_object()) {
        // Keep what the user had: move the unreadable file aside rather than overwrite it.
        const QString aside = m_filePath + QStringLiteral(".corrupt-")
            + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
        const bool moved = QFile::rename(m_filePath, aside);
        // If the broken file is still in place, the next save would replace it, so saving is
        // switched off. readRefusal() stays empty on this path.
        m_writeBlocked = !moved;
        std::fprintf(stderr, "UserDefaults: %s is not a JSON object%s; %s; starting with empty settings\n",
            qPrintable(m_filePath), tooDeep ? " (nested too deeply)" : "",
            moved ? qPrintable(QStringLiteral("moved it to ") + aside)
                  : "could not move it aside, so changes will not be saved");
        return;
    }
    for (auto it = json.begin(); it != json.end(); ++it)
        m_stored.insert(QString::fromStdString(it.key()), fromJson(it.value()));
}

// The caller holds m_mutex and has already changed m_stored. The thread starts with the first
// change, so a program that only reads settings never has one; it cannot look at the change before
// the caller lets go of the lock.
void UserDefaults::scheduleWriteLocked()
{
    ++m_changes;
    if (!m_writer.joinable())
        m_writer = std::thread([this] { writerLoop(); });
    m_wake.notify_one();
}

// Changes made during a write are gathered into the next one: if the snapshot was taken at change
// 5 and two more arrive meanwhile, m_written becomes 5, m_changes is 7, and a single further write
// covers both.
void UserDefaults::writerLoop()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || m_written != m_changes; });
        if (m_written == m_changes)
            return; // stopping with nothing left to write
        // Noted together with the snapshot, under one lock. Reading m_changes after the write
        // instead would mark changes as written that the snapshot does not hold.
        const quint64 changes = m_changes;
        const QVariantMap stored = m_stored; // shared, not copied, until the next change
        lock.unlock();
        const auto failure = write(stored);
        lock.lock();
        // Said once per run of failures; a success clears m_writeFailure, and the next failure is
        // said again.
        if (failure && !m_writeFailure)
            std::fprintf(stderr,
                "UserDefaults: %s; changes stay in memory until the next one can be written\n",
                qPrintable(failure->description()));
        // The signal marks only the step from working to failing or back. A different error in a
        // row of failures replaces the stored one silently.
        const bool reported = failure.has_value() != m_writeFailure.has_value();
        m_writeFailure = failure;
        // Counted as written even after a failure. Otherwise the loop would retry without a pause,
        // and flush() and the destructor would never finish on a disk that stays full.
        m_written = changes;
        m_writtenChanged.notify_all();
        if (reported)
            notifyWriteFailureChanged();
    }
}

// Waits until every change has been tried, not until it was saved: after a failed write this
// returns as well, and writeFailure() tells the difference. Changes made by other threads
// meanwhile prolong the wait.
void UserDefaults::flush()
{
    std::unique_lock lock(m_mutex);
    m_writtenChanged.wait(lock, [this] { return m_written == m_changes; });
}

// Runs on the writer thread without m_mutex, so it works on the snapshot it is given and leaves
// m_stored alone.
std::optional<FileSaveError> UserDefaults::write(const QVariantMap& stored)
{
    // Not reported as a write failure: a blocked store counts its changes as written, so flush()
    // still returns.
    if (m_writeBlocked)
        return std::nullopt;
    Json json = Json::object();
    for (auto it = stored.begin(); it != stored.end(); ++it)
        json[it.key().toStdString()] = toJson(it.value());
    // Invalid UTF-8 is replaced rather than refused: the strict setting throws, and an exception
    // leaving the writer thread would end the program.
    const std::string text = json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    // A folder that cannot be made shows as the save's own failure to create its file.
    QDir().mkpath(QFileInfo(m_filePath).absolutePath());
    // Settings kept in a dotfiles repository may be linked into place: written where the link leads.
    return saveFileAtomically(
        m_filePath, QByteArray::fromStdString(text), { .permissions = 0600, .followLink = true });
}

std::optional<UserDefaults::ReadRefusal> UserDefaults::readRefusal() const
{
    std::lock_guard lock(m_mutex);
    return m_readRefusal;
}

std::optional<FileSaveError> UserDefaults::writeFailure() const
{
    std::lock_guard lock(m_mutex);
    return m_writeFailure;
}

// Always queued, because the writer calls this from its own thread with m_mutex held; slots run
// later on the object's thread, where they may read settings.
void UserDefaults::notifyWriteFailureChanged()
{
    QMetaObject::invokeMethod(
        this, [this] { Q_EMIT writeFailureChanged(); }, Qt::QueuedConnection);
}

// Called after m_mutex is released, since a slot run directly here may well read a setting and
// take that lock itself. From another thread the signal arrives later, when the value may have
// changed again.
void UserDefaults::notify(const QString& key)
{
    if (QThread::currentThread() == thread()) {
        Q_EMIT valueChanged(key);
        return;
    }
    QMetaObject::invokeMethod(
        this, [this, key] { Q_EMIT valueChanged(key); }, Qt::QueuedConnection);
}

// A stored value hides the registered default even when it is of another kind; the typed readers
// below do not fall back to the default then. A key found in neither place gives an invalid value.
QVariant UserDefaults::object(const QString& key) const
{
    std::lock_guard lock(m_mutex);
    if (auto it = m_stored.constFind(key); it != m_stored.constEnd())
        return it.value();
    return m_registered.value(key);
}

QStringList UserDefaults::storedKeys() const
{
    std::lock_guard lock(m_mutex);
    return m_stored.keys();
}

bool UserDefaults::hasStoredValue(const QString& key) const
{
    std::lock_guard lock(m_mutex);
    return m_stored.contains(key);
}

bool UserDefaults::hasRegisteredDefault(const QString& key) const
{
    std::lock_guard lock(m_mutex);
    return m_registered.contains(key);
}

QString UserDefaults::string(const QString& key) const
{
    const QVariant value = object(key);
    // Stored integers are qint64 by now; a plain Int comes from a registered default, which keeps
    // the kind it was given. Lists, maps, dates and bytes give an empty text.
    switch (value.typeId()) {
    case QMetaType::QString:
        return value.toString();
    case QMetaType::Bool:
    case QMetaType::LongLong:
    case QMetaType::Int:
    case QMetaType::Double:
        return value.toString();
    default:
        return {};
    }
}

qint64 UserDefaults::integer(const QString& key) const
{
    const QVariant value = object(key);
    bool ok = false;
    const qint64 result = value.toLongLong(&ok);
    if (ok)
        return result;
    // Reached for a text such as "2.5", which is no integer but reads as a double; the cast drops
    // the fraction and gives 2.
    const double d = value.toDouble(&ok);
    return ok ? static_cast<qint64>(d) : 0;
}

double UserDefaults::doubleValue(const QString& key) const
{
    bool ok = false;
    const double result = object(key).toDouble(&ok);
    return ok ? result : 0.0;
}

bool UserDefaults::boolean(const QString& key) const
{
    const QVariant value = object(key);
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::LongLong:
    case QMetaType::Int:
    case QMetaType::Double:
        return value.toDouble() != 0.0;
    case QMetaType::QString: {
        const QString text = value.toString().toLower();
        // Case does not matter, and a text counts as true when it is a whole number other than 0:
        // "YES" and "2" are true, "on" and "0" are false.
        return text == QLatin1String("yes") || text == QLatin1String("true") || text.toInt() != 0;
    }
    default:
        return false;
    }
}

QStringList UserDefaults::stringArray(const QString& key) const
{
    const QVariant value = object(key);
    // Only a registered default can still be a QStringList; stored ones have become a QVariantList
    // on their way through set() or load().
    if (value.typeId() == QMetaType::QStringList)
        return value.toStringList();
    if (value.typeId() != QMetaType::QVariantList)
        return {};
    QStringList result;
    for (const QVariant& item : value.toList()) {
        // One item of another kind empties the whole result: ["a", 3] gives no texts rather than
        // just "a".
        if (item.typeId() != QMetaType::QString)
            return {}; // not an array of texts
        result.append(item.toString());
    }
    return result;
}

QVariantList UserDefaults::array(const QString& key) const
{
    const QVariant value = object(key);
    if (value.typeId() == QMetaType::QVariantList || value.typeId() == QMetaType::QStringList)
        return value.toList();
    return {};
}

QVariantMap UserDefaults::dictionary(const QString& key) const
{
    const QVariant value = object(key);
    return value.typeId() == QMetaType::QVariantMap ? value.toMap() : QVariantMap {};
}

QByteArray UserDefaults::data(const QString& key) const
{
    const QVariant value = object(key);
    if (value.typeId() == QMetaType::QByteArray)
        return value.toByteArray();
    // A text is accepted as its UTF-8 bytes and is not decoded as base64.
    if (value.typeId() == QMetaType::QString)
        return value.toString().toUtf8();
    return {};
}

QDateTime UserDefaults::date(const QString& key) const
{
    const QVariant value = object(key);
    // Only true dates are returned; a text that looks like a date gives an invalid QDateTime.
    return value.typeId() == QMetaType::QDateTime ? value.toDateTime() : QDateTime {};
}

// An invalid value means removal. Setting what is already stored neither writes nor signals, but a
// value equal to the registered default is still stored.
void UserDefaults::set(const QString& key, const QVariant& value)
{
    if (!value.isValid()) {
        remove(key);
        return;
    }
    // Store a canonical kind so that what is read now matches what is read after a restart.
    const QVariant canonical = fromJson(toJson(value));
    {
        std::lock_guard lock(m_mutex);
        // The kinds are compared too, because QVariant finds the integer 1 and the double 1.0
        // equal, and that change would otherwise be dropped.
        if (auto it = m_stored.constFind(key);
            it != m_stored.constEnd() && it->typeId() == canonical.typeId() && *it == canonical)
            return;
        m_stored.insert(key, canonical);
        scheduleWriteLocked();
    }
    notify(key);
}

// The registered default, if there is one, shows through again afterwards, and valueChanged is
// sent even if it equals the removed value.
void UserDefaults::remove(const QString& key)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_stored.contains(key))
            return;
        m_stored.remove(key);
        scheduleWriteLocked();
    }
    notify(key);
}

// Adds to the defaults already registered, the later value winning for a repeated key. Nothing is
// saved or signalled, and the values keep their original kinds, unlike those passed to set().
void UserDefaults::registerDefaults(const QVariantMap& defaults)
{
    std::lock_guard lock(m_mutex);
    for (auto it = defaults.begin(); it != defaults.end(); ++it)
        m_registered.insert(it.key(), it.value());
}

} // namespace velmora::foundation
