#pragma once

#include "tests/fakes/FakeHttpServer.h"

#include <QJsonObject>
#include <QStringList>

namespace velmora::test {

// An OpenAI-compatible chat-completions endpoint on 127.0.0.1: every POST to
// "/v1/chat/completions" (and to the account gateway's "/api/ai/v1/chat/completions") answers with the
// current script: a status and headers, then the body in pieces with delays, then an end, a cut connection or
// silence.
class FakeChatCompletionsServer {
public:
    enum class Ending { End, Drop, Stall };
    struct Step {
        int delayMs = 0;
        QByteArray bytes;
    };
    struct Script {
        int status = 200;
        QList<std::pair<QByteArray, QByteArray>> headers;
        QList<Step> steps;
        Ending ending = Ending::End;
        bool contentLength = false; // send the body with a Content-Length (plain answers)
    };

    FakeChatCompletionsServer();

    void setScript(Script script) { m_script = std::move(script); }

    // "http://127.0.0.1:PORT/v1": the base URL a client appends "/chat/completions" to.
    QString baseURL() const;
    // "http://127.0.0.1:PORT": a web site whose account gateway this server plays.
    QString websiteURL() const;
    FakeHttpServer& http() { return m_http; }
    QList<FakeHttpServer::Request> requests() const { return m_http.requests(); }
    // Cuts the connection of every stalled answer, as a server that fails mid-answer.
    void dropStalled();
    // Sends `bytes` on every stalled answer whose scripted pieces have all gone out, and ends it: an
    // answer that ends when the test is ready for its end.
    void finishStalled(const QByteArray& bytes);

    // Bodies of the protocol.
    static QByteArray chunk(const QString& content); // a "data: " line with one content delta
    static QByteArray dataLine(const QByteArray& json) { return "data: " + json + "\n\n"; }
    static Script eventStream(const QStringList& pieces, int delayMs = 0); // pieces, then [DONE]
    static Script json(int status, const QByteArray& body,
        QList<std::pair<QByteArray, QByteArray>> headers = { { "Content-Type", "application/json" } });
    static QByteArray completion(const QString& content); // a whole non-streamed answer

private:
    FakeHttpServer m_http;
    Script m_script;
    QList<std::shared_ptr<FakeHttpServer::Responder>> m_stalled;
};

} // namespace velmora::test
