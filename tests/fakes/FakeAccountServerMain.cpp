// Serves the fake account server until stopped: `velmora-fake-account-server [--port N]
// [--exchange-sets-cookie]` prints its base URL ("http://127.0.0.1:PORT") on the first line of standard
// output. With --exchange-sets-cookie the browser sign-in's exchange sets the session's cookie, as the
// real server does. Prints one line per request on standard error (method, path, and whether it came
// with a bearer token or a cookie; never their values), for timing what the program asks by hand.
#include "tests/fakes/FakeAccountServer.h"

#include <QCoreApplication>
#include <QStringList>

#include <csignal>
#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    quint16 port = 0;
    const QStringList arguments = app.arguments();
    const qsizetype at = arguments.indexOf(QStringLiteral("--port"));
    if (at >= 0) {
        bool ok = false;
        port = static_cast<quint16>(arguments.value(at + 1).toUInt(&ok));
        if (!ok) {
            std::fputs("usage: velmora-fake-account-server [--port N] [--exchange-sets-cookie]\n", stderr);
            return 2;
        }
    }
    velmora::test::FakeAccountServer server;
    server.setExchangeSetsCookie(arguments.contains(QStringLiteral("--exchange-sets-cookie")));
    if (port != 0 && !server.http().listenOnPort(port)) {
        std::fprintf(stderr, "velmora-fake-account-server: cannot listen on port %u\n", port);
        return 1;
    }
    QObject::connect(&server.http(), &velmora::test::FakeHttpServer::requestReceived, &server,
        [&server](const QByteArray& method, const QByteArray& path) {
            const QList<velmora::test::FakeHttpServer::Request> received = server.requests();
            const auto carries = [&](const QByteArray& header) {
                return !received.isEmpty() && !received.last().header(header).isEmpty() ? "yes" : "no";
            };
            std::fprintf(stderr, "request %s %s bearer=%s cookie=%s\n", method.constData(), path.constData(),
                received.isEmpty() || !received.last().header("authorization").startsWith("Bearer ") ? "no"
                                                                                                     : "yes",
                carries("cookie"));
        });
    std::signal(SIGTERM, [](int) { QCoreApplication::quit(); });
    std::printf("%s\n", qPrintable(server.baseURL().toString()));
    std::fflush(stdout);
    return app.exec();
}
