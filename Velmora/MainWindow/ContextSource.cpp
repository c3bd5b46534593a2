/*
 * Works out where a context snippet came from: it splits a leading source marker off the text and
 * looks up the source application's icon. The two halves are independent, as the name comes from
 * the chat or the marker, while the icon depends on the desktop entry id alone. Failed lookups
 * give an empty icon name, which sourceAppIcon() turns into the generic symbol.
 */
#include "Velmora/MainWindow/ContextSource.h"

#include "Platform/Widgets/IconSet.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace velmora::mainwindow {

namespace {
const QString kMarker = QStringLiteral("【来源：");
const QChar kClose = QChar(0x3011); // 】
} // namespace

ContextSource splitContextSource(const QString& snippet)
{
    if (!snippet.startsWith(kMarker))
        return { std::nullopt, snippet };
    const qsizetype close = snippet.indexOf(kClose, kMarker.size());
    // An unclosed marker counts as ordinary text, and the snippet is returned untouched.
    if (close < 0)
        return { std::nullopt, snippet };
    const QString name = snippet.mid(kMarker.size(), close - kMarker.size());
    const QString text = snippet.mid(close + 1).trimmed();
    // An empty name still loses its marker: "【来源：】 hi" gives no name and the text "hi".
    return { name.isEmpty() ? std::nullopt : std::optional<QString>(name), text };
}

QString shownSourceName(const std::optional<QString>& chatSourceName, const QString& snippet)
{
    if (chatSourceName)
        return *chatSourceName;
    return splitContextSource(snippet).name.value_or(QString());
}

QString desktopEntryIconName(const QString& desktopEntryId)
{
    // The id comes from another application's window: a file name, never a path.
    if (desktopEntryId.isEmpty() || desktopEntryId.contains(QLatin1Char('/'))
        || desktopEntryId.startsWith(QLatin1Char('.')))
        return {};
    const QString relative = QStringLiteral("applications/") + desktopEntryId + QStringLiteral(".desktop");
    const QString path = QStandardPaths::locate(QStandardPaths::GenericDataLocation, relative);
    if (path.isEmpty())
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    bool inMainGroup = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            // Other groups, such as those for an entry's actions, can have an Icon of their own,
            // so only keys under the main header count.
            inMainGroup = line == QStringLiteral("[Desktop Entry]");
            continue;
        }
        // The prefix is five characters long, so "Icon=editor" gives "editor".
        if (inMainGroup && line.startsWith(QStringLiteral("Icon=")))
            return line.mid(5).trimmed();
    }
    return {};
}

QIcon sourceAppIcon(const std::optional<QString>& desktopEntryId)
{
    const QString name = desktopEntryId ? desktopEntryIconName(*desktopEntryId) : QString();
    if (!name.isEmpty()) {
        if (QDir::isAbsolutePath(name)) {
            const QFileInfo file(name);
            // Checked first because a QIcon made from a missing file would draw nothing; this way
            // the generic symbol is used instead.
            if (file.isFile())
                return QIcon(name);
        } else if (QIcon::hasThemeIcon(name)) {
            return QIcon::fromTheme(name);
        }
    }
    return widgets::symbolIcon(QStringLiteral("app.fill"));
}

} // namespace velmora::mainwindow
