#include "Packages/Tollwick/ArchiveUnpacker.h"

#include "Packages/Tollwick/LibArchive.h"

#include <QFile>
#include <QHash>
#include <QStringList>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace velmora::tollwick {

namespace {
struct ArchiveDeleter {
    void operator()(archive* a) const { LibArchive::get().read_free(a); }
};

class Fd {
public:
    explicit Fd(int fd = -1)
        : m_fd(fd)
    {
    }
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(Fd&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    Fd& operator=(Fd&& other) noexcept
    {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

[[noreturn]] void refuse(const QString& why)
{
    throw ArchiveRefused(why.toStdString());
}

QString systemError()
{
    return QString::fromLocal8Bit(strerror(errno));
}

// The entry's path as components, "." dropped; refuses absolute paths, "..", and empty names.
QStringList components(const QString& path)
{
    if (path.startsWith(QLatin1Char('/')))
        refuse(QStringLiteral("absolute path %1").arg(path));
    QStringList result;
    for (const QString& piece : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (piece == QLatin1String("."))
            continue;
        if (piece == QLatin1String(".."))
            refuse(QStringLiteral("path with \"..\": %1").arg(path));
        result.append(piece);
    }
    if (result.isEmpty())
        refuse(QStringLiteral("empty path"));
    return result;
}

// A symbolic link at `linkPath` (components) with text `target` must resolve, without leaving the
// top folder, to a place inside it.
void checkLinkTarget(const QStringList& linkPath, const QString& target)
{
    if (target.isEmpty() || target.startsWith(QLatin1Char('/')))
        refuse(QStringLiteral("link %1 points outside the folder").arg(linkPath.join(QLatin1Char('/'))));
    QStringList place = linkPath.mid(0, linkPath.size() - 1);
    for (const QString& piece : target.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (piece == QLatin1String("."))
            continue;
        if (piece == QLatin1String("..")) {
            if (place.size() <= 1)
                refuse(
                    QStringLiteral("link %1 points outside the folder").arg(linkPath.join(QLatin1Char('/'))));
            place.removeLast();
            continue;
        }
        place.append(piece);
    }
}

// Each link checked on its own stays inside, but links can chain: "a/self -> .." and
// "lib/x -> ../a/self/../../elsewhere" each look inside yet together leave the folder. Once every
// entry is unpacked, every link is resolved the way the kernel would, through the links around it,
// and must end inside the top folder. `links` maps a link's path (joined components) to its text.
class LinkResolver {
public:
    explicit LinkResolver(const QHash<QString, QString>& links)
        : m_links(links)
    {
    }

    void check(const QString& linkPath) const
    {
        const QStringList parts = linkPath.split(QLatin1Char('/'));
        int followed = 0;
        resolve(parts.mid(0, parts.size() - 1), m_links.value(linkPath), linkPath, followed);
    }

private:
    // The place (components, the top folder first) that `target`, read in folder `place`, leads to.
    QStringList resolve(
        QStringList place, const QString& target, const QString& linkPath, int& followed) const
    {
        // The kernel follows at most 40 links in one lookup, counted over the whole lookup; so does the
        // check, which also bounds its work on links whose targets fan out into further links.
        if (++followed > 40)
            refuse(QStringLiteral("link %1 loops or runs through too many links").arg(linkPath));
        for (const QString& piece : target.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
            if (piece == QLatin1String("."))
                continue;
            if (piece == QLatin1String("..")) {
                if (place.size() <= 1)
                    refuse(QStringLiteral("link %1 points outside the folder").arg(linkPath));
                place.removeLast();
                continue;
            }
            place.append(piece);
            const auto link = m_links.constFind(place.join(QLatin1Char('/')));
            if (link != m_links.cend())
                place = resolve(place.mid(0, place.size() - 1), link.value(), linkPath, followed);
        }
        return place;
    }

    const QHash<QString, QString>& m_links;
};

// Opens (creating when asked) each directory of `path` below `root` without following links.
Fd openDirectory(int root, const QStringList& path, bool create)
{
    Fd current(::dup(root));
    for (const QString& piece : path) {
        const QByteArray name = QFile::encodeName(piece);
        if (create && ::mkdirat(current.get(), name.constData(), 0755) != 0 && errno != EEXIST)
            refuse(QStringLiteral("cannot create %1: %2").arg(piece, systemError()));
        Fd next(::openat(current.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0)
            refuse(QStringLiteral("path through a link or a file: %1").arg(path.join(QLatin1Char('/'))));
        current = std::move(next);
    }
    return current;
}
} // namespace

void unpackArchive(const QString& archivePath, const QString& destination, const UnpackLimits& limits)
{
    const LibArchive& lib = LibArchive::get();
    if (!lib.failure.isEmpty())
        refuse(QStringLiteral("cannot read archives: %1").arg(lib.failure));
    std::unique_ptr<archive, ArchiveDeleter> reader(lib.read_new());
    lib.read_support_filter_xz(reader.get());
    lib.read_support_filter_gzip(reader.get());
    lib.read_support_filter_bzip2(reader.get());
    lib.read_support_format_tar(reader.get());
    lib.read_support_format_gnutar(reader.get());
    // Zip is read from its central directory (the archive is a file, so the reader can seek):
    // that is where the Unix modes are, so links, special files and setuid bits are seen and
    // refused as in a tarball.
    lib.read_support_format_zip(reader.get());
    if (lib.read_open_filename(reader.get(), QFile::encodeName(archivePath).constData(), 256 * 1024)
        != ARCHIVE_OK)
        refuse(QStringLiteral("cannot open the archive: %1")
                   .arg(QString::fromUtf8(lib.error_string(reader.get()))));

    Fd root(
        ::open(QFile::encodeName(destination).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.get() < 0)
        refuse(QStringLiteral("cannot open the unpack folder: %1").arg(systemError()));

    qint64 entries = 0;
    qint64 bytes = 0;
    std::vector<char> buffer(256 * 1024);
    archive_entry* entry = nullptr;
    QHash<QString, QString> links;
    for (;;) {
        const int status = lib.read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        if (status != ARCHIVE_OK)
            refuse(
                QStringLiteral("damaged archive: %1").arg(QString::fromUtf8(lib.error_string(reader.get()))));
        if (++entries > limits.maxEntries)
            refuse(QStringLiteral("more than %1 entries").arg(limits.maxEntries));

        const char* rawPath = lib.entry_pathname(entry);
        const QString path = rawPath ? QString::fromUtf8(rawPath) : QString();
        const QStringList parts = components(path);
        if (parts.first() != limits.topLevel)
            refuse(QStringLiteral("entry outside %1/: %2").arg(limits.topLevel, path));
        if (lib.entry_hardlink(entry))
            refuse(QStringLiteral("hard link %1").arg(path));
        const mode_t mode = lib.entry_mode(entry);
        if (mode & (S_ISUID | S_ISGID))
            refuse(QStringLiteral("setuid or setgid bit on %1").arg(path));

        const QByteArray leaf = QFile::encodeName(parts.last());
        switch (lib.entry_filetype(entry)) {
        case AE_IFDIR: {
            openDirectory(root.get(), parts, true);
            break;
        }
        case AE_IFREG: {
            if (parts.size() < 2)
                refuse(QStringLiteral("%1 is not a folder").arg(limits.topLevel));
            if (lib.entry_size_is_set(entry) && bytes + lib.entry_size(entry) > limits.maxBytes)
                refuse(QStringLiteral("more than %1 bytes unpacked").arg(limits.maxBytes));
            Fd parent = openDirectory(root.get(), parts.mid(0, parts.size() - 1), true);
            // No write bit for others: a file anyone may rewrite inside the program's folder is code
            // anyone may make this user run, whatever mode the release was packed with.
            const mode_t fileMode = (mode & 0755) | 0600;
            Fd file(::openat(parent.get(), leaf.constData(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, fileMode));
            if (file.get() < 0)
                refuse(QStringLiteral("cannot create %1: %2").arg(path, systemError()));
            for (;;) {
                const la_ssize_t n = lib.read_data(reader.get(), buffer.data(), buffer.size());
                if (n == 0)
                    break;
                if (n < 0)
                    refuse(QStringLiteral("damaged archive: %1")
                               .arg(QString::fromUtf8(lib.error_string(reader.get()))));
                bytes += n;
                if (bytes > limits.maxBytes)
                    refuse(QStringLiteral("more than %1 bytes unpacked").arg(limits.maxBytes));
                for (la_ssize_t done = 0; done < n;) {
                    const ssize_t written = ::write(file.get(), buffer.data() + done, size_t(n - done));
                    if (written < 0) {
                        if (errno == EINTR)
                            continue;
                        refuse(QStringLiteral("cannot write %1: %2").arg(path, systemError()));
                    }
                    done += written;
                }
            }
            ::fchmod(file.get(), fileMode);
            break;
        }
        case AE_IFLNK: {
            const char* rawTarget = lib.entry_symlink(entry);
            const QString target = rawTarget ? QString::fromUtf8(rawTarget) : QString();
            if (parts.size() < 2)
                refuse(QStringLiteral("%1 is a link").arg(limits.topLevel));
            checkLinkTarget(parts, target);
            Fd parent = openDirectory(root.get(), parts.mid(0, parts.size() - 1), true);
            if (::symlinkat(QFile::encodeName(target).constData(), parent.get(), leaf.constData()) != 0)
                refuse(QStringLiteral("cannot create link %1: %2").arg(path, systemError()));
            links.insert(parts.join(QLatin1Char('/')), target);
            break;
        }
        default:
            refuse(QStringLiteral("special file %1").arg(path));
        }
    }

    // Nothing was written through a link (every open refuses to follow one), so checking the chains
    // once everything is in place is enough, and sees links that an earlier link runs through.
    const LinkResolver resolver(links);
    for (auto it = links.cbegin(); it != links.cend(); ++it)
        resolver.check(it.key());
}

} // namespace velmora::tollwick
