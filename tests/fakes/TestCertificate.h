#pragma once

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QStringList>

namespace velmora::test {

// A self-signed certificate made at run time for a TLS test server, so no key is ever checked in.
struct TestCertificate {
    QSslCertificate certificate;
    QSslKey key;

    // Valid for the given DNS names (subject alternative names) and one day.
    static TestCertificate selfSigned(const QStringList& dnsNames = { QStringLiteral("localhost") });
    // A server configuration that presents this certificate.
    QSslConfiguration serverConfiguration() const;
};

} // namespace velmora::test
