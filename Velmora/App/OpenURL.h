#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace velmora::desktop {
class ApplicationService;
}

namespace velmora::app {

// Takes the arguments that are URLs of our scheme out of argv (shortening argc) and wipes their text
// where it lies, so that the process's command line, which every local user may read in /proc, no
// longer shows a sign-in return's one-time token. Returns them, in order. First thing in main, before
// anything else reads argv.
QStringList takeURLArguments(int& argc, char** argv);

// The URLs among a start's arguments: those of our own scheme ("velmora:..."). Anything else is not
// opened: a URL handed to us by another program is outside input.
QList<QUrl> urlsInArguments(const QStringList& arguments);

// An opened URL goes where the sign-in waits for it: logged by the window that receives it (the main
// window when one is open, the settings window when it is in front, else the application) without its
// query, which carries the one-time token of a sign-in return, then handed to the account client.
void openURL(const QUrl& url);

// What a later start handed over: its URLs are opened; without any, the main window comes forward
// (or a new one opens). A burst of hand-overs without URLs brings it forward once, and once more for
// those that came while it was being brought forward, not once each; every launch still ends.
void handleHandOver(const QStringList& arguments, const QString& startupId);

// Requests that come over the session bus go where a later start's hand-over goes: Open's URLs as a
// hand-over's arguments, Activate as a hand-over without any, each with the startup id that came with
// it.
void routeApplicationRequests(desktop::ApplicationService& service);

} // namespace velmora::app
