// velmora-authcli: a developer tool for trying the account client by hand against a server (the
// fake account server, for one). Built with the tests, never installed. It talks to
// BackendEnvironment::baseURL(), so "BackendBaseURLOverride" in the settings points it elsewhere.
// Passwords are read from standard input, never from arguments.
//
//   velmora-authcli sign-up EMAIL NAME     (password on standard input)
//   velmora-authcli sign-in EMAIL          (password on standard input)
//   velmora-authcli session
//   velmora-authcli sign-out
//   velmora-authcli browser-sign-in        (holds the program's single-instance name while it
//                                           waits, and keeps running after the sign-in)
#include "BetterAuth/BetterAuthClient.h"
#include "BetterAuth/BetterAuthError.h"
#include "BetterAuth/ExternalURL.h"
#include "BetterAuthBrowserOTT/BrowserOTT.h"
#include "BetterAuthBrowserOTT/BrowserOTTDeepLinkCenter.h"
#include "Platform/Desktop/SingleInstance.h"
#include "Velmora/ModelAccess/AuthClient.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <termios.h>
#include <unistd.h>

using namespace velmora;
using namespace velmora::betterauth;

namespace {

// Flushes after each line: stdout into a pipe is block-buffered, and browser-sign-in keeps running
// after it prints, so a reader would otherwise wait for its messages.
void say(const QString& line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

// The same on stderr, so that stdout carries nothing but results.
void complain(const QString& line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stderr);
    std::fflush(stderr);
}

// One line of standard input, without echo when it is a terminal.
QString readPassword()
{
    const bool terminal = isatty(STDIN_FILENO);
    termios saved {};
    // The prompt goes to stderr, out of the results on stdout. Piped input gets neither the prompt
    // nor the terminal changes.
    if (terminal) {
        std::fputs("Password: ", stderr);
        // The complete settings are kept for the restore below. Only ECHO is switched off, so line
        // editing and Enter work as usual.
        tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string line;
    // getline drops the newline. At end of input the line stays empty, and an empty password is
    // returned.
    std::getline(std::cin, line);
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        // The Enter that ended the password was not echoed either, so the cursor is moved to a new
        // line here.
        std::fputs("\n", stderr);
    }
    return QString::fromStdString(line);
}

// Returns the exit code 2, apart from the 1 of a failed command, so that callers can hand it
// straight on.
int usage()
{
    complain(
        QStringLiteral("usage: velmora-authcli sign-up EMAIL NAME | sign-in EMAIL | session | sign-out | "
                       "browser-sign-in\n"
                       "       (passwords are read from standard input)"));
    return 2;
}

// Runs one command and yields its exit code: 0 done, 1 failed, 2 wrong usage, and -1 to keep the
// program running. The arguments are taken by value because a coroutine outlives the call that
// started it; the client is only pointed to and must live until the end.
QCoro::Task<int> run(BetterAuthClient* client, QStringList arguments)
{
    const QString command = arguments.value(0);
    try {
        // The size counts the command itself: "sign-up EMAIL NAME" makes 3, so a name with spaces
        // has to be quoted in the shell. A wrong count matches no branch and ends in usage().
        if (command == QLatin1String("sign-up") && arguments.size() == 3) {
            const QString password = readPassword();
            auto answer = co_await client->signUp()->email(SignUpEmailRequest {
                arguments[1], password, arguments[2], std::nullopt, std::nullopt, std::nullopt });
            say(QStringLiteral("Signed up %1").arg(answer.data.user.email));
        } else if (command == QLatin1String("sign-in") && arguments.size() == 2) {
            const QString password = readPassword();
            auto answer = co_await client->signIn()->email(
                SignInEmailRequest { arguments[1], password, std::nullopt, std::nullopt });
            // An answer without data is still a success here and ends with 0.
            if (answer.data)
                say(QStringLiteral("Signed in %1").arg(answer.data->user.email));
            else
                say(QStringLiteral("Signed in (the server answered without a user)"));
        } else if (command == QLatin1String("session") && arguments.size() == 1) {
            auto answer = co_await client->getSession();
            if (answer.data)
                say(QStringLiteral("Session of %1, expires %2")
                        .arg(answer.data->user.email, answer.data->session.expiresAt.toString(Qt::ISODate)));
            else
                say(QStringLiteral("No session"));
        } else if (command == QLatin1String("browser-sign-in") && arguments.size() == 1) {
            // The program's own name: the browser's velmora: callback reaches this process, as it
            // would reach Velmora itself.
            auto* instance = new desktop::SingleInstance(QStringLiteral("velmora"), client);
            const auto role = instance->start({}, qEnvironmentVariable("DESKTOP_STARTUP_ID"));
            if (role != desktop::SingleInstance::Role::Primary) {
                complain(QStringLiteral("browser-sign-in failed: Velmora is running and receives the sign-in "
                                        "callbacks itself; quit it first"));
                co_return 1;
            }
            // Connected before the sign-in starts, so that no callback can arrive unheard.
            QObject::connect(instance, &desktop::SingleInstance::messageReceived, client,
                [](const desktop::SingleInstance::Message& message) {
                    // A message carries another start's whole argument list; only URLs of the
                    // callback scheme are passed on.
                    for (const QString& argument : message.arguments) {
                        const QUrl url(argument);
                        if (url.scheme() == QLatin1String(betterauth::kCallbackScheme))
                            BrowserOTTDeepLinkCenter::handle(url);
                    }
                });
            BrowserOTTStartSignInRequest request;
            request.redirect_uri = QStringLiteral("velmora://ott");
            say(QStringLiteral("Waiting for the browser sign-in..."));
            // Waiting here gives control back to the event loop, which is what lets
            // messageReceived deliver the callback meanwhile.
            auto answer = co_await browserOTT(*client)->signIn(request);
            say(QStringLiteral("Signed in %1; still holding the callbacks (Ctrl-C ends)")
                    .arg(answer.data.user.email));
            // A negative code makes runAndQuit() leave the event loop running.
            co_return -1;
        } else if (command == QLatin1String("sign-out") && arguments.size() == 1) {
            co_await client->signOut();
            say(QStringLiteral("Signed out"));
        } else {
            co_return usage();
        }
    } catch (...) {
        // std::current_exception() is only set inside the handler, so the text has to be made
        // here.
        complain(QStringLiteral("%1 failed: %2").arg(command, describeError(std::current_exception())));
        co_return 1;
    }
    co_return 0;
}

// Nobody awaits this task: main() drops it, and the coroutine carries on by itself until run() is
// done.
QCoro::Task<void> runAndQuit(BetterAuthClient* client, QStringList arguments)
{
    const int code = co_await run(client, std::move(arguments));
    if (code >= 0)
        QCoreApplication::exit(code);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velmora"));
    QStringList arguments = app.arguments().mid(1);
    // Returned before the event loop starts, so the code 2 becomes the exit status directly.
    if (arguments.isEmpty())
        return usage();
    std::signal(SIGINT, [](int) { QCoreApplication::exit(0); });
    std::signal(SIGTERM, [](int) { QCoreApplication::exit(0); });
    BetterAuthClient* client = &modelaccess::authClient();
    // Started from inside the event loop: QCoreApplication::exit() does nothing before exec()
    // runs, and a command that finishes without waiting, such as one with wrong usage, would then
    // never end the program.
    QTimer::singleShot(0, client, [client, arguments] { runAndQuit(client, arguments); });
    return app.exec();
}
