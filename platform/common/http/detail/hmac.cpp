#include "hmac.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace zr_http::detail {

QByteArray hmacSha256(const QByteArray& key, const QByteArray& data)
{
    QByteArray result(SHA256_DIGEST_LENGTH, Qt::Uninitialized);
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.constData(), key.size(), reinterpret_cast<const unsigned char*>(data.constData()),
        size_t(data.size()), reinterpret_cast<unsigned char*>(result.data()), &length);
    result.resize(int(length));
    return result;
}

QByteArray sha256(const QByteArray& data)
{
    QByteArray result(SHA256_DIGEST_LENGTH, Qt::Uninitialized);
    SHA256(reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size()),
        reinterpret_cast<unsigned char*>(result.data()));
    return result;
}

} // namespace zr_http::detail
