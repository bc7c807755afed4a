// A certificate authority made by the test itself (an EC P-256 key and a self-signed CA
// certificate) that issues server certificates for the names and addresses asked for, all
// written as PEM files into a directory of its own, so that tests of TLS need no files
// from anywhere else. One thread uses one authority.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>

namespace test {

struct TestCertificate
{
    QString certificateFile;    // the certificate, then the authority's (a chain)
    QString keyFile;
    QByteArray sha256;          // fingerprint of the certificate, as pinned
};

class TestCertificateAuthority
{
public:
    // Files go to `directory` (made when missing), named after `name`.
    TestCertificateAuthority(const QString& directory, const QString& name);
    ~TestCertificateAuthority();

    bool isValid() const;
    // The authority's certificate: what clients trust.
    QString caFile() const;
    // A server certificate with the subjectAltName entries given (DNS names, IP addresses).
    TestCertificate issue(const QString& name, const QStringList& dnsNames, const QStringList& ipAddresses);
    // A certificate signed by itself (no authority), for pinning.
    static TestCertificate selfSigned(const QString& directory, const QString& name, const QStringList& ipAddresses);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace test
