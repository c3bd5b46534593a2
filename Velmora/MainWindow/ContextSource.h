#pragma once

#include <QIcon>
#include <QString>

#include <optional>

namespace velmora::mainwindow {

// A context snippet may carry its source application in front: "【来源：Name】text".
struct ContextSource {
    std::optional<QString> name; // none when the snippet has no marker or names nobody
    QString text; // the context itself, trimmed when a marker was taken off

    friend bool operator==(const ContextSource&, const ContextSource&) = default;
};

ContextSource splitContextSource(const QString& snippet);

// The source name the context card shows: the chat's own when it has one (even an empty one), else
// the snippet's.
QString shownSourceName(const std::optional<QString>& chatSourceName, const QString& snippet);

// The icon of the application a context came from, by its desktop entry id: the entry's Icon, else
// the "app.fill" symbol.
QIcon sourceAppIcon(const std::optional<QString>& desktopEntryId);

// The Icon value of the desktop entry with that id among the XDG application folders; empty when there
// is no such entry (or the id is not a plain entry name).
QString desktopEntryIconName(const QString& desktopEntryId);

} // namespace velmora::mainwindow
