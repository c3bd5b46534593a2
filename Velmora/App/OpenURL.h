#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace velmora::app {

// The URLs among a start's arguments: those of our own scheme ("velmora:..."). Anything else is not
// opened: a URL handed to us by another program is outside input.
QList<QUrl> urlsInArguments(const QStringList& arguments);

// An opened URL goes where the sign-in waits for it: logged by the window that receives it (the main
// window when one is open, the settings window when it is in front, else the application) without its
// query, which carries the one-time token of a sign-in return, then handed to the account client.
void openURL(const QUrl& url);

// What a later start handed over: its URLs are opened; without any, the main window comes forward
// (or a new one opens).
void handleHandOver(const QStringList& arguments, const QString& startupId);

} // namespace velmora::app
