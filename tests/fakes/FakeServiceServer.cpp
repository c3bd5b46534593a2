/*
 * Answers two endpoints, the model catalogue and the chat title, from state that a test can change
 * between requests. Each answer tries the redirect first, then the endpoint's fault, and only then
 * the normal reply. Held catalogue requests are queued with their responders, and releaseModels()
 * sends them down the same path as fresh ones. What clients sent is read back from the HTTP
 * server's own record, filtered by path.
 */
#include "tests/fakes/FakeServiceServer.h"

namespace velmora::test {

namespace {
const QByteArray kModelsPath = "/api/public/models/available";
const QByteArray kTitlePath = "/api/chat/title";
const QList<std::pair<QByteArray, QByteArray>> kJson = { { "Content-Type", "application/json" } };
} // namespace

FakeServiceServer::FakeServiceServer(QObject* parent)
    : QObject(parent)
    , m_catalogue(sampleCatalogue())
    , m_etag(QByteArray("\"v1\""))
    , m_titleBody(R"({"success":true,"data":{"title":"A title"}})")
{
    m_http.route("GET", kModelsPath, [this](const FakeHttpServer::Request& request, auto responder) {
        // The responder is kept so the answer can be sent later, and the request with it because
        // its If-None-Match is read only then.
        if (m_holdModels)
            m_heldModels.append({ request, std::move(responder) });
        else
            answerModels(request, std::move(responder));
    });
    m_http.route("POST", kTitlePath, [this](const FakeHttpServer::Request&, auto responder) {
        if (applyRedirect(responder) || applyFault(m_titleFault, responder))
            return;
        FakeHttpServer::reply(responder, m_titleStatus, m_titleBody, kJson);
    });
}

// The flag is cleared and the queue swapped for an empty one before the first answer, so the loop
// walks a list that later requests cannot change. With nothing held it just clears the flag.
void FakeServiceServer::releaseModels()
{
    m_holdModels = false;
    for (auto& [request, responder] : std::exchange(m_heldModels, {}))
        answerModels(request, std::move(responder));
}

void FakeServiceServer::answerModels(
    const FakeHttpServer::Request& request, std::shared_ptr<FakeHttpServer::Responder> responder)
{
    if (applyRedirect(responder) || applyFault(m_modelsFault, responder))
        return;
    // A set status wins over the entity tag and the catalogue. Whatever the number, 200 included,
    // the body reports failure, except for 304, which HTTP allows no body.
    if (m_modelsStatus) {
        FakeHttpServer::reply(responder, *m_modelsStatus,
            *m_modelsStatus == 304 ? QByteArray() : R"({"success":false})", kJson);
        return;
    }
    const QByteArray ifNoneMatch = request.header("if-none-match");
    // The header may list several tags: "v0", "v1" is split at the comma, and the second matches
    // once trimmed. Tags are compared byte for byte with their quotes, so the weak form W/"v1"
    // does not match. With no tag set, even * gets the full catalogue.
    if (m_etag && !ifNoneMatch.isEmpty()) {
        for (const QByteArray& tag : ifNoneMatch.split(',')) {
            if (tag.trimmed() == *m_etag || tag.trimmed() == "*") {
                responder->head(304, { { "ETag", *m_etag } });
                responder->end();
                return;
            }
        }
    }
    auto headers = kJson;
    if (m_etag)
        headers.append({ "ETag", *m_etag });
    FakeHttpServer::reply(responder, 200, m_catalogue, headers);
}

// True means that the request is answered and the caller must stop. Both endpoints ask this before
// applyFault(), so a fault stays hidden while a redirect is set.
bool FakeServiceServer::applyRedirect(const std::shared_ptr<FakeHttpServer::Responder>& responder) const
{
    if (!m_redirect)
        return false;
    FakeHttpServer::reply(responder, m_redirectStatus, {}, { { "Location", m_redirect->toEncoded() } });
    return true;
}

QUrl FakeServiceServer::baseURL() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_http.port()));
}

// Ids and names run from 0 to count - 1: a count of 2 gives "Model 0" and "Model 1", and 0 gives a
// valid catalogue with an empty list. The tag differs from the initial "v1", so a client that kept
// the sample catalogue gets the new body and not a 304.
void FakeServiceServer::setCatalogueOfManyModels(int count)
{
    QStringList models;
    for (int i = 0; i < count; ++i)
        models << QStringLiteral(R"({"id":"%1","name":"Model %1","provider":"openai","slug":"model-%1"})")
                      .arg(i);
    setCatalogue(QStringLiteral(R"({"success":true,"data":{"providers":["openai"],"models":[%1]}})")
                     .arg(models.join(QLatin1Char(',')))
                     .toUtf8(),
        QByteArray("\"many\""));
}

// Body and tag change together because the tag stands for the body: new content under the old tag
// would still be answered with 304 to a client that knows that tag.
void FakeServiceServer::setCatalogue(const QByteArray& body, const std::optional<QByteArray>& etag)
{
    m_catalogue = body;
    m_etag = etag;
}

void FakeServiceServer::setTitleReply(int status, const QByteArray& body)
{
    m_titleStatus = status;
    m_titleBody = body;
}

// Compares the path alone, without looking at the query or method.
QList<FakeHttpServer::Request> FakeServiceServer::modelsRequests() const
{
    QList<FakeHttpServer::Request> found;
    for (const auto& request : m_http.requests()) {
        if (request.path == kModelsPath)
            found.append(request);
    }
    return found;
}

QList<FakeHttpServer::Request> FakeServiceServer::titleRequests() const
{
    QList<FakeHttpServer::Request> found;
    for (const auto& request : m_http.requests()) {
        if (request.path == kTitlePath)
            found.append(request);
    }
    return found;
}

// True means that the fault has taken over the connection and the caller must send nothing more,
// which for Stall is what keeps the client waiting.
bool FakeServiceServer::applyFault(Fault fault, const std::shared_ptr<FakeHttpServer::Responder>& responder)
{
    switch (fault) {
    case Fault::None:
        return false;
    case Fault::ServerErrorHtml:
        FakeHttpServer::reply(responder, 500,
            "<html><head><title>500 Internal Server Error</title></head>"
            "<body><h1>Internal Server Error</h1></body></html>",
            { { "Content-Type", "text/html" } });
        return true;
    case Fault::Drop:
        responder->drop();
        return true;
    case Fault::Stall:
        responder->stall();
        return true;
    }
    // The switch has no default, so a compiler can warn about an enumerator without a case.
    return false;
}

// The entries differ in how much they fill in: the first has limits, prices and scores, while the
// last has no context or modalities, so a parser meets absent fields too.
QByteArray FakeServiceServer::sampleCatalogue()
{
    return R"({"success":true,"data":{"providers":["openai","anthropic"],"models":[
{"id":"m-gpt-4o","name":"GPT-4o","description":"Fast multimodal flagship","provider":"openai","slug":"openai/gpt-4o",
 "recommended":true,"context":{"tokens":128000,"words":96000,"pages":192},
 "modalities":{"input":["text","image"],"output":["text"]},
 "features":{"web_search":false,"tools":true,"reasoning":false},
 "supportedParameters":["temperature","max_tokens"],"pricingPerMillion":{"prompt":2500,"completion":10000},
 "thinking":false,"scores":{"speed":4,"intelligence":4}},
{"id":"m-claude-sonnet-4","name":"Claude Sonnet 4","provider":"anthropic","slug":"anthropic/claude-sonnet-4",
 "context":{"tokens":200000},"modalities":{"input":["text","image"]},"features":{"tools":true,"reasoning":true},
 "thinking":true},
{"id":"m-o4-mini","name":"o4-mini","provider":"openai","slug":"openai/o4-mini","features":{"reasoning":true}}
]}})";
}

} // namespace velmora::test
