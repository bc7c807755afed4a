/*
 * Makes EC keys and X.509 certificates with OpenSSL and writes them as PEM files. The authority's
 * constructor creates a key and a CA certificate that stay in its private state; issue() signs new
 * certificates with them, while selfSigned() takes the same path with no issuer. Both compose the
 * subjectAltName text, build the certificate, take its fingerprint and write the files last.
 * Failure travels inside as null pointers and comes out as isValid() being false or as a
 * TestCertificate with empty fields.
 */
#include "test_certificates.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QRandomGenerator>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace test {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertificatePtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr newKey()
{
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
    if (context && EVP_PKEY_keygen_init(context) == 1
        && EVP_PKEY_CTX_set_ec_paramgen_curve_nid(context, NID_X9_62_prime256v1) == 1)
    {
        EVP_PKEY_keygen(context, &key);
    }
    // Reached after a failed step too: the free call accepts null, and key is still null then,
    // which is what callers test.
    EVP_PKEY_CTX_free(context);
    return KeyPtr(key, &EVP_PKEY_free);
}

// The value is text in OpenSSL's configuration syntax, such as "critical,CA:TRUE". For a
// self-signed certificate, issuer and certificate are the same object.
bool addExtension(X509* certificate, X509* issuer, int nid, const QByteArray& value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.constData());
    if (!extension)
        return false;
    // X509_add_ext stores a copy, so the extension made here is freed whether or not it was added.
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// Signed by `issuerKey` as `issuer` (itself when null); valid from an hour ago for a year.
CertificatePtr makeCertificate(const QString& commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
    bool authority, const QByteArray& subjectAltName)
{
    CertificatePtr certificate(X509_new(), &X509_free);
    X509* raw = certificate.get();
    // The field counts from zero: 2 means version 3, which extensions require.
    X509_set_version(raw, 2);
    // The upper bound is exclusive, so serials run from 1 to 0x7ffffffe: positive, and within a
    // 32-bit long.
    ASN1_INTEGER_set(X509_get_serialNumber(raw), long(QRandomGenerator::global()->bounded(1, 0x7fffffff)));
    X509_gmtime_adj(X509_getm_notBefore(raw), -3600);
    X509_gmtime_adj(X509_getm_notAfter(raw), 365L * 24 * 3600);
    X509_set_pubkey(raw, key);
    X509_NAME* name = X509_get_subject_name(raw);
    const QByteArray cn = commonName.toUtf8();
    // The name belongs to the certificate and is edited in place. It must be filled before it is
    // copied as the issuer below, or a self-signed certificate would get an empty issuer.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.constData()),
        -1, -1, 0);
    X509_set_issuer_name(raw, issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : raw;
    // Order matters: "hash" needs the public key set above, and when the certificate signs itself,
    // the authority identifier is read from the subject identifier just added.
    bool ok = addExtension(raw, signer, NID_subject_key_identifier, "hash")
        && addExtension(raw, signer, NID_authority_key_identifier, "keyid:always");
    if (authority)
    {
        ok = ok && addExtension(raw, signer, NID_basic_constraints, "critical,CA:TRUE")
            && addExtension(raw, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    else
    {
        ok = ok && addExtension(raw, signer, NID_basic_constraints, "critical,CA:FALSE")
            && addExtension(raw, signer, NID_key_usage, "critical,digitalSignature")
            && addExtension(raw, signer, NID_ext_key_usage, "serverAuth");
        if (!subjectAltName.isEmpty())
            ok = ok && addExtension(raw, signer, NID_subject_alt_name, subjectAltName);
    }
    // Signing comes last because the signature covers everything set above. X509_sign returns the
    // signature's size, so zero or less is failure.
    if (!ok || X509_sign(raw, issuerKey ? issuerKey : key, EVP_sha256()) <= 0)
        return CertificatePtr(nullptr, &X509_free);
    return certificate;
}

// What `write` puts into a memory BIO.
template<class Write>
QByteArray pemOf(Write write)
{
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // The data pointer refers to the BIO's own buffer, so the bytes are copied before the BIO is
    // freed.
    const QByteArray result(data, int(length));
    BIO_free(bio);
    return result;
}

QByteArray pemOf(X509* certificate)
{
    // A lambda matches only the template overload, so this does not call itself.
    return pemOf([certificate](BIO* bio) { PEM_write_bio_X509(bio, certificate); });
}

QByteArray pemOf(EVP_PKEY* key)
{
    // No cipher and no passphrase: the key is written unencrypted.
    return pemOf([key](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

QByteArray fingerprintOf(X509* certificate)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_digest(certificate, EVP_sha256(), digest, &length);
    // Raw digest bytes, 32 for SHA-256, not hex text.
    return QByteArray(reinterpret_cast<const char*>(digest), int(length));
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // Narrowed to the owner while the file is still empty, before key bytes go in.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return file.write(bytes) == bytes.size();
}

QByteArray subjectAltNameOf(const QStringList& dnsNames, const QStringList& ipAddresses)
{
    QStringList entries;
    for (const QString& name: dnsNames)
        entries.append(QStringLiteral("DNS:") + name);
    for (const QString& address: ipAddresses)
        entries.append(QStringLiteral("IP:") + address);
    return entries.join(QLatin1Char(',')).toUtf8();
}

} // namespace

struct TestCertificateAuthority::Private
{
    QString directory;
    QString name;
    KeyPtr key{nullptr, &EVP_PKEY_free};
    CertificatePtr certificate{nullptr, &X509_free};
    QString caFile;
};

TestCertificateAuthority::TestCertificateAuthority(const QString& directory, const QString& name):
    d(std::make_unique<Private>())
{
    d->directory = directory;
    d->name = name;
    QDir().mkpath(directory);
    d->key = newKey();
    if (!d->key)
        return;
    d->certificate = makeCertificate(name, d->key.get(), nullptr, nullptr, /*authority*/ true, QByteArray());
    d->caFile = QDir(directory).filePath(name + QStringLiteral("-ca.pem"));
    // A null certificate is the one mark of an unusable authority, so a failed write drops it as
    // well. The path stays set, so check isValid() before using caFile().
    if (d->certificate && !writeFile(d->caFile, pemOf(d->certificate.get())))
        d->certificate.reset();
}

// Defaulted here because unique_ptr can destroy Private only where it is a complete type.
TestCertificateAuthority::~TestCertificateAuthority() = default;

bool TestCertificateAuthority::isValid() const
{
    return d->certificate != nullptr;
}

QString TestCertificateAuthority::caFile() const
{
    return d->caFile;
}

TestCertificate TestCertificateAuthority::issue(const QString& name, const QStringList& dnsNames,
    const QStringList& ipAddresses)
{
    TestCertificate result;
    KeyPtr key = newKey();
    if (!key || !d->certificate)
        return result;
    CertificatePtr certificate = makeCertificate(name, key.get(), d->certificate.get(), d->key.get(),
        /*authority*/ false, subjectAltNameOf(dnsNames, ipAddresses));
    if (!certificate)
        return result;
    const QDir directory(d->directory);
    // Authority "site" issuing "web" writes "site-web.pem" and "site-web-key.pem"; issuing the
    // same name again overwrites both.
    result.certificateFile = directory.filePath(d->name + QLatin1Char('-') + name + QStringLiteral(".pem"));
    result.keyFile = directory.filePath(d->name + QLatin1Char('-') + name + QStringLiteral("-key.pem"));
    result.sha256 = fingerprintOf(certificate.get());
    // The issued certificate goes first, as TLS expects of a chain file.
    if (!writeFile(result.certificateFile, pemOf(certificate.get()) + pemOf(d->certificate.get()))
        || !writeFile(result.keyFile, pemOf(key.get())))
    {
        // A fresh result drops the paths already filled in, though a certificate file written
        // before the key failed stays on disk.
        return TestCertificate();
    }
    return result;
}

TestCertificate TestCertificateAuthority::selfSigned(const QString& directory, const QString& name,
    const QStringList& ipAddresses)
{
    TestCertificate result;
    QDir().mkpath(directory);
    KeyPtr key = newKey();
    if (!key)
        return result;
    CertificatePtr certificate = makeCertificate(name, key.get(), nullptr, nullptr, /*authority*/ false,
        subjectAltNameOf({}, ipAddresses));
    if (!certificate)
        return result;
    result.certificateFile = QDir(directory).filePath(name + QStringLiteral(".pem"));
    result.keyFile = QDir(directory).filePath(name + QStringLiteral("-key.pem"));
    result.sha256 = fingerprintOf(certificate.get());
    if (!writeFile(result.certificateFile, pemOf(certificate.get())) || !writeFile(result.keyFile, pemOf(key.get())))
        return TestCertificate();
    return result;
}

} // namespace test
