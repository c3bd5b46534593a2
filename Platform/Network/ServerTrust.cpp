#include "Platform/Network/ServerTrust.h"

#include "Platform/Foundation/Log.h"

namespace velmora::network {

namespace {
const QString kLocalhost = QStringLiteral("localhost");
}

ServerTrustManager::ServerTrustManager(
    bool allHostsMustBeEvaluated, std::map<QString, TrustEvaluation> evaluators)
    : m_allHostsMustBeEvaluated(allHostsMustBeEvaluated)
    , m_evaluators(std::move(evaluators))
{
    // Skipping certificate checks for a remote host would hand its traffic to anyone on the path,
    // so the exception exists for a server on this machine only.
    for (auto& [host, evaluation] : m_evaluators) {
        if (evaluation == TrustEvaluation::AcceptAnyCertificate && host != kLocalhost) {
            foundation::diag(
                QStringLiteral("[TRUST] refusing to skip certificate checks for host=%1").arg(host));
            evaluation = TrustEvaluation::Default;
        }
    }
}

std::shared_ptr<const ServerTrustManager> ServerTrustManager::localhostAcceptingAnyCertificate()
{
    return std::make_shared<const ServerTrustManager>(
        true, std::map<QString, TrustEvaluation> { { kLocalhost, TrustEvaluation::AcceptAnyCertificate } });
}

ServerTrustManager::Decision ServerTrustManager::decide(const QString& host) const
{
    const auto it = m_evaluators.find(host);
    if (it == m_evaluators.end())
        return m_allHostsMustBeEvaluated ? Decision::Refuse : Decision::DefaultEvaluation;
    if (it->second == TrustEvaluation::AcceptAnyCertificate && host == kLocalhost)
        return Decision::AcceptAnyCertificate;
    return Decision::DefaultEvaluation;
}

} // namespace velmora::network
