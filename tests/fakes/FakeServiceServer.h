#pragma once

#include "tests/fakes/FakeHttpServer.h"

#include <QByteArray>
#include <QObject>
#include <QUrl>

#include <optional>

namespace velmora::test {

// The maker's server API on 127.0.0.1: the available-models catalogue with entity tags and 304
// answers, and the chat-title endpoint, each with faults on demand.
class FakeServiceServer : public QObject {
    Q_OBJECT
public:
    enum class Fault {
        None,
        ServerErrorHtml, // 500 with an HTML page, as a proxy in front of a dead server answers
        Drop, // the connection is cut before any answer
        Stall, // the connection stays open and silent
    };

    explicit FakeServiceServer(QObject* parent = nullptr);

    FakeHttpServer& http() { return m_http; }
    QUrl baseURL() const; // http://127.0.0.1:<port>, no path

    // GET /api/public/models/available answers this body with this entity tag (none: no ETag
    // header); a request whose If-None-Match names the tag gets 304 without a body.
    void setCatalogue(const QByteArray& body, const std::optional<QByteArray>& etag);
    // A catalogue of `count` models of one provider ("Model 0", "Model 1", ...): more than a picker's
    // panel shows at once, as users see it.
    void setCatalogueOfManyModels(int count);
    void setModelsFault(Fault fault) { m_modelsFault = fault; }
    // An answer of any other status in place of the catalogue (e.g. 503).
    void setModelsStatus(std::optional<int> status) { m_modelsStatus = status; }
    // While held, catalogue requests wait unanswered; releasing answers them in the order they
    // came, as the server is set up at that moment.
    void holdModels() { m_holdModels = true; }
    void releaseModels();
    qsizetype heldModelsRequests() const { return m_heldModels.size(); }

    // Both endpoints answer with this redirect status and Location until reset.
    void setRedirect(std::optional<QUrl> target, int status = 302)
    {
        m_redirect = std::move(target);
        m_redirectStatus = status;
    }

    // POST /api/chat/title answers with this status and body.
    void setTitleReply(int status, const QByteArray& body);
    void setTitleFault(Fault fault) { m_titleFault = fault; }

    QList<FakeHttpServer::Request> modelsRequests() const;
    QList<FakeHttpServer::Request> titleRequests() const;

    // A small catalogue of three models from two providers, in the server's format.
    static QByteArray sampleCatalogue();

private:
    void answerModels(
        const FakeHttpServer::Request& request, std::shared_ptr<FakeHttpServer::Responder> responder);
    static bool applyFault(Fault fault, const std::shared_ptr<FakeHttpServer::Responder>& responder);
    bool applyRedirect(const std::shared_ptr<FakeHttpServer::Responder>& responder) const;

    FakeHttpServer m_http;
    QByteArray m_catalogue;
    std::optional<QByteArray> m_etag;
    std::optional<int> m_modelsStatus;
    Fault m_modelsFault = Fault::None;
    bool m_holdModels = false;
    QList<std::pair<FakeHttpServer::Request, std::shared_ptr<FakeHttpServer::Responder>>> m_heldModels;
    int m_titleStatus = 200;
    QByteArray m_titleBody;
    Fault m_titleFault = Fault::None;
    std::optional<QUrl> m_redirect;
    int m_redirectStatus = 302;
};

} // namespace velmora::test
