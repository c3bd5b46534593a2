/*
 * Plays a scripted chat-completions answer over the HTTP fake. One handler, registered for two
 * POST routes, reads the current script when a request comes in, sends the head at once, queues
 * the pieces on timers, and then ends, cuts or holds the connection as the script says. Held
 * answers collect in a list until dropStalled or finishStalled releases them. The static builders
 * make scripts and bodies: eventStream wraps pieces with chunk, while json carries a whole body
 * such as the one completion builds.
 */
#include "tests/fakes/FakeChatCompletionsServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

#include <utility>

namespace velmora::test {

FakeChatCompletionsServer::FakeChatCompletionsServer()
{
    auto answer
        = [this](const FakeHttpServer::Request&, std::shared_ptr<FakeHttpServer::Responder> responder) {
              // Read per request, so setScript takes effect from the next request on and leaves an
              // answer already under way as it was.
              const Script script = m_script;
              auto headers = script.headers;
              if (script.contentLength) {
                  qsizetype length = 0;
                  for (const auto& step : script.steps)
                      length += step.bytes.size();
                  headers.append({ "Content-Length", QByteArray::number(length) });
              }
              responder->head(script.status, headers);
              // Delays add up, so the pieces go out in order.
              for (const auto& step : script.steps)
                  responder->writeLater(step.delayMs, step.bytes);
              switch (script.ending) {
              case Ending::End:
                  responder->endLater(0);
                  break;
              case Ending::Drop: {
                  // Cut after the last scripted piece went out.
                  int total = 0;
                  // Mirrors the sum the responder keeps: steps of 10, 10 and 10 ms are due by 30,
                  // and the cut comes at 50.
                  for (const auto& step : script.steps)
                      total += step.delayMs;
                  QTimer::singleShot(total + 20, &m_http, [responder] { responder->drop(); });
                  break;
              }
              case Ending::Stall:
                  responder->stall();
                  // Kept so that a later dropStalled or finishStalled can reach this answer.
                  m_stalled.append(responder);
                  break;
              }
          };
    m_http.route("POST", "/v1/chat/completions", answer);
    // The account gateway's route under the web site, so one server can play both.
    m_http.route("POST", "/api/ai/v1/chat/completions", answer);
}

void FakeChatCompletionsServer::dropStalled()
{
    // The exchange empties the list first, so each held answer is cut once and a second call finds
    // nothing.
    for (const auto& responder : std::exchange(m_stalled, {}))
        responder->drop();
}

void FakeChatCompletionsServer::finishStalled(const QByteArray& bytes)
{
    for (const auto& responder : std::exchange(m_stalled, {})) {
        // Written at once, not queued: while scripted pieces still wait on their timers, these
        // bytes would go out ahead of them.
        responder->write(bytes);
        responder->end();
    }
}

QString FakeChatCompletionsServer::websiteURL() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_http.port());
}

QString FakeChatCompletionsServer::baseURL() const
{
    return m_http.url(QStringLiteral("/v1")).toString();
}

QByteArray FakeChatCompletionsServer::chunk(const QString& content)
{
    const QJsonObject delta { { QStringLiteral("content"), content } };
    const QJsonObject choice { { QStringLiteral("index"), 0 }, { QStringLiteral("delta"), delta },
        { QStringLiteral("finish_reason"), QJsonValue::Null } };
    const QJsonObject body { { QStringLiteral("id"), QStringLiteral("chatcmpl-1") },
        { QStringLiteral("object"), QStringLiteral("chat.completion.chunk") },
        { QStringLiteral("created"), 1700000000 }, { QStringLiteral("model"), QStringLiteral("test-model") },
        { QStringLiteral("choices"), QJsonArray { choice } } };
    // The compact form keeps the JSON on one line, and line breaks in the content are escaped, so
    // none can split the event.
    return dataLine(QJsonDocument(body).toJson(QJsonDocument::Compact));
}

FakeChatCompletionsServer::Script FakeChatCompletionsServer::eventStream(
    const QStringList& pieces, int delayMs)
{
    Script script;
    script.headers = { { "Content-Type", "text/event-stream" } };
    for (const QString& piece : pieces)
        script.steps.append({ delayMs, chunk(piece) });
    // The closing marker takes a delay of its own: two pieces at 10 ms go out at 10 and 20, the
    // marker at 30.
    script.steps.append({ delayMs, "data: [DONE]\n\n" });
    return script;
}

FakeChatCompletionsServer::Script FakeChatCompletionsServer::json(
    int status, const QByteArray& body, QList<std::pair<QByteArray, QByteArray>> headers)
{
    Script script;
    script.status = status;
    script.headers = std::move(headers);
    script.steps = { { 0, body } };
    // The handler adds the length itself, so the headers passed in must not name one too.
    script.contentLength = true;
    return script;
}

QByteArray FakeChatCompletionsServer::completion(const QString& content)
{
    const QJsonObject message { { QStringLiteral("role"), QStringLiteral("assistant") },
        { QStringLiteral("content"), content } };
    const QJsonObject choice { { QStringLiteral("index"), 0 }, { QStringLiteral("message"), message },
        { QStringLiteral("finish_reason"), QStringLiteral("stop") } };
    const QJsonObject usage { { QStringLiteral("prompt_tokens"), 5 },
        { QStringLiteral("completion_tokens"), 7 }, { QStringLiteral("total_tokens"), 12 } };
    const QJsonObject body { { QStringLiteral("choices"), QJsonArray { choice } },
        { QStringLiteral("usage"), usage } };
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

} // namespace velmora::test
