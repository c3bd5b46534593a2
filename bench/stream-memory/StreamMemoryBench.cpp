// The peak memory of reading a streamed answer.
//
// A server in a child process (plain sockets, so its buffers are not counted) answers a chat request
// either with "data: " followed by an endless run of one character, written as fast as the client takes
// it, or with a well-formed stream of the same size in ordinary chunk lines. The client is the chat
// client itself; the figures are the growth of the process's peak resident memory over the phase
// (VmHWM over the resident size before it), each phase in a process of its own after a short warm-up
// answer, against the line limit that ends the endless stream.
//
//   endless-line-peak-growth: X MiB          the endless line, stopped at the limit
//   well-formed-stream-peak-growth: Y MiB    the peer: an answer of the limit's size in small chunks

#include "Platform/Network/EventStreamLineReader.h"
#include "Velmora/ModelAccess/ChatGPTAPI.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTimer>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace velmora;
using modelaccess::ChatGPTAPI;
using modelaccess::ChatStream;

namespace {

constexpr qsizetype kLimit = network::EventStreamLineReader::kDefaultMaximumLineLength;
// The endless body stops here in any case, so the bench ends even if the client never stops reading.
constexpr qint64 kServerBound = qint64(4) * 1024 * 1024 * 1024;

bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// Serves requests until its parent closes the listening socket's peer (the process is killed).
[[noreturn]] void serve(int listener)
{
    const std::string head
        = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
    const std::string block(1024 * 1024, 'x');
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0)
            continue;
        std::string request;
        char buffer[65536];
        // The request's head and body: the body is small and the path is all that matters.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            request.append(buffer, size_t(n));
        }
        const bool endless = request.find("/endless/") != std::string::npos;
        const qsizetype answerSize = request.find("/short/") != std::string::npos ? 1024 : kLimit;
        bool open = writeAll(fd, head.data(), head.size());
        if (endless) {
            open = open && writeAll(fd, "data: ", 6);
            for (qint64 sent = 0; open && sent < kServerBound; sent += qint64(block.size()))
                open = writeAll(fd, block.data(), block.size());
        } else {
            // Chunks of 64 characters, as many as make the limit's size, then the end marker.
            const std::string content(64, 'y');
            const std::string line
                = "data: {\"choices\":[{\"delta\":{\"content\":\"" + content + "\"}}]}\n\n";
            std::string batch;
            for (qsizetype total = 0; open && total < answerSize; total += qsizetype(content.size())) {
                batch += line;
                if (batch.size() >= block.size()) {
                    open = writeAll(fd, batch.data(), batch.size());
                    batch.clear();
                }
            }
            batch += "data: [DONE]\n\n";
            if (open)
                writeAll(fd, batch.data(), batch.size());
        }
        ::close(fd);
    }
}

qint64 statusValueKiB(const char* key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(qsizetype(std::strlen(key))).trimmed().split(' ').front().toLongLong();
    }
    return -1;
}

// Sets the peak back to the present, so the next reading is the peak of what follows.
void resetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

QCoro::Task<> run(std::shared_ptr<ChatGPTAPI> client, std::shared_ptr<ChatStream>* out, bool* done)
{
    try {
        auto send = client->sendMessageTextStream(QStringLiteral("go"));
        *out = co_await std::move(send);
    } catch (...) {
    }
    *done = true;
}

// Streams one answer from the server's `route` and returns the growth of the peak memory, in MiB.
double measure(const QString& baseURL, const char* what)
{
    auto client = ChatGPTAPI::create(QStringLiteral("sk-bench"), QStringLiteral("bench"), QString(), 0.5,
        4096, false, QStringLiteral("openai"), baseURL, false);
    resetPeak();
    const qint64 before = statusValueKiB("VmRSS:");
    std::shared_ptr<ChatStream> stream;
    bool started = false;
    run(client, &stream, &started);
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (started && (!stream || stream->isFinished()))
            loop.quit();
    });
    poll.start(5);
    loop.exec();
    const qint64 peak = statusValueKiB("VmHWM:");
    if (!stream)
        std::fprintf(stderr, "%s: the send failed\n", what);
    else if (stream->error() && !stream->answer().isEmpty())
        std::fprintf(stderr, "%s: ended with an error after %lld characters\n", what,
            qlonglong(stream->answer().size()));
    return double(peak - before) / 1024.0;
}

} // namespace

int main(int argc, char** argv)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener, 4) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("listen");
        return 1;
    }
    const pid_t server = ::fork();
    if (server == 0)
        serve(listener);
    ::close(listener);

    QCoreApplication app(argc, argv);
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(ntohs(address.sin_port));
    const QStringList arguments = app.arguments();
    if (arguments.size() == 3 && arguments.at(1) == QLatin1String("--phase")) {
        // One phase in this fresh process: memory freed by an earlier phase would hide this one's peak.
        measure(base + QStringLiteral("/short/v1"), "warm-up");
        const QString phase = arguments.at(2);
        std::printf(
            "%.1f\n", measure(base + QLatin1Char('/') + phase + QStringLiteral("/v1"), qPrintable(phase)));
    } else {
        auto run = [&](const QString& phase) {
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            child.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--phase"), phase });
            child.waitForFinished(-1);
            const QList<QByteArray> lines = child.readAllStandardOutput().trimmed().split('\n');
            return lines.last().toDouble();
        };
        const double wellFormed = run(QStringLiteral("lines"));
        const double endless = run(QStringLiteral("endless"));
        std::printf("line-limit: %lld MiB\n", qlonglong(kLimit / (1024 * 1024)));
        std::printf("well-formed-stream-peak-growth: %.1f MiB\n", wellFormed);
        std::printf("endless-line-peak-growth: %.1f MiB\n", endless);
    }

    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    return 0;
}
