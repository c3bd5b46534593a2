#pragma once

#include <QString>

#include <map>
#include <memory>

namespace velmora::network {

// How the certificate of one host is judged.
enum class TrustEvaluation {
    // The system's certificate store and host-name check.
    Default,
    // Any certificate, a self-signed one included. Only ever honoured for the host "localhost": a
    // developer's own server on this machine; for any other host it means Default.
    AcceptAnyCertificate,
};

// Per-host server-trust rules of one HTTP session.
class ServerTrustManager {
public:
    // allHostsMustBeEvaluated: an https request to a host without an entry is refused before
    // anything is sent.
    ServerTrustManager(bool allHostsMustBeEvaluated, std::map<QString, TrustEvaluation> evaluators);

    // The rules for a server base URL on "localhost": that host accepts any certificate, every
    // other https host is refused.
    static std::shared_ptr<const ServerTrustManager> localhostAcceptingAnyCertificate();

    enum class Decision { DefaultEvaluation, AcceptAnyCertificate, Refuse };
    // Hosts are compared as given (QUrl has already lower-cased them).
    Decision decide(const QString& host) const;

    bool allHostsMustBeEvaluated() const { return m_allHostsMustBeEvaluated; }

private:
    bool m_allHostsMustBeEvaluated;
    std::map<QString, TrustEvaluation> m_evaluators;
};

} // namespace velmora::network
