/*
 * Makes a throwaway P-256 key and an X.509 certificate signed with it through OpenSSL, then
 * carries both into Qt's types as PEM text held in memory. The fields are filled in first, the
 * signature is made over them, and only then is the result exported. A failure to create the key
 * or to sign ends the process through qFatal.
 */
#include "tests/fakes/TestCertificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace velmora::test {

namespace {

template <auto Free> struct Deleter {
    template <typename T> void operator()(T* p) const { Free(p); }
};

QByteArray bioContents(BIO* bio)
{
    // `data` points into the BIO's own buffer, without a terminating NUL; the QByteArray copies
    // `size` bytes, so it outlives the BIO.
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, static_cast<qsizetype>(size));
}

} // namespace

TestCertificate TestCertificate::selfSigned(const QStringList& dnsNames)
{
    std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>> key(EVP_EC_gen("P-256"));
    std::unique_ptr<X509, Deleter<X509_free>> cert(X509_new());
    if (!key || !cert)
        qFatal("TestCertificate: OpenSSL could not make a key");
    // The version field counts from zero: 2 means X.509 v3, which the extension below needs.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    const QByteArray commonName = dnsNames.value(0, QStringLiteral("localhost")).toUtf8();
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.constData()), -1, -1, 0);
    // Issuer equal to subject makes it self-signed. The name is copied, so its entry has to be
    // added before this.
    X509_set_issuer_name(cert.get(), name);
    // Names "a.test" and "b.test" give "DNS:a.test,DNS:b.test"; an empty list gives no extension,
    // only the common name "localhost".
    QByteArray san;
    for (const QString& dns : dnsNames)
        san += (san.isEmpty() ? "" : ",") + QByteArray("DNS:") + dns.toUtf8();
    if (!san.isEmpty()) {
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
        X509_EXTENSION* extension
            = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, san.constData());
        X509_add_ext(cert.get(), extension, -1);
        // X509_add_ext stored a copy, so this one is still ours to free.
        X509_EXTENSION_free(extension);
    }
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
        qFatal("TestCertificate: OpenSSL could not sign");

    std::unique_ptr<BIO, Deleter<BIO_free>> certBio(BIO_new(BIO_s_mem()));
    std::unique_ptr<BIO, Deleter<BIO_free>> keyBio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(certBio.get(), cert.get());
    PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);

    TestCertificate result;
    result.certificate = QSslCertificate(bioContents(certBio.get()), QSsl::Pem);
    result.key = QSslKey(bioContents(keyBio.get()), QSsl::Ec, QSsl::Pem);
    return result;
}

QSslConfiguration TestCertificate::serverConfiguration() const
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(certificate);
    configuration.setPrivateKey(key);
    // As a server, it does not ask clients for a certificate.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    return configuration;
}

} // namespace velmora::test
