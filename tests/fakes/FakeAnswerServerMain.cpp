// velmora-fake-answer-server ANSWER_FILE [SECONDS]: an OpenAI-compatible chat-completions endpoint on
// 127.0.0.1 for trying the program by hand. Every POST to a path ending in "/chat/completions" gets the
// file's text as a streamed answer, spread over SECONDS (default 3) in small pieces. Prints its base
// URL ("http://127.0.0.1:PORT/v1") on the first line of standard output, then one line per request
// (method, path, body length; never the body) on standard error.
#include "tests/fakes/FakeChatCompletionsServer.h"
#include "tests/fakes/FakeHttpServer.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>

using velmora::test::FakeChatCompletionsServer;
using velmora::test::FakeHttpServer;

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() < 2) {
        std::fprintf(stderr, "usage: %s ANSWER_FILE [SECONDS]\n", argv[0]);
        return 64;
    }
    QFile file(arguments.at(1));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(
            stderr, "cannot read %s: %s\n", qPrintable(arguments.at(1)), qPrintable(file.errorString()));
        return 66;
    }
    const QString answer = QString::fromUtf8(file.readAll());
    bool ok = true;
    const double seconds = arguments.size() > 2 ? arguments.at(2).toDouble(&ok) : 3.0;
    if (!ok || seconds < 0) {
        std::fprintf(stderr, "SECONDS must be a number of seconds\n");
        return 64;
    }

    // Pieces of a few characters, as models send them.
    QStringList pieces;
    for (qsizetype i = 0; i < answer.size(); i += 4)
        pieces << answer.mid(i, 4);
    const int delayMs = pieces.isEmpty() ? 0 : int(seconds * 1000 / double(pieces.size() + 1));
    const auto script = FakeChatCompletionsServer::eventStream(pieces, delayMs);

    FakeHttpServer server;
    server.setFallback([&script](const FakeHttpServer::Request& request,
                           std::shared_ptr<FakeHttpServer::Responder> responder) {
        std::fprintf(stderr, "request %s %s body=%lld bytes\n", request.method.constData(),
            request.path.constData(), static_cast<long long>(request.body.size()));
        if (request.method != "POST" || !request.path.endsWith("/chat/completions")) {
            FakeHttpServer::reply(responder, 404, "not found\n", { { "Content-Type", "text/plain" } });
            return;
        }
        responder->head(script.status, script.headers);
        for (const auto& step : script.steps)
            responder->writeLater(step.delayMs, step.bytes);
        responder->endLater(0);
    });
    std::printf("%s\n", qPrintable(server.url(QStringLiteral("/v1")).toString()));
    std::fflush(stdout);
    return app.exec();
}
