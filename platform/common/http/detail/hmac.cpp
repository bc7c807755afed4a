/*
 * Both public hashes run through one helper that takes its input in two pieces, so HMAC can hash
 * pad and message without joining them in a new buffer. The keyed hash feeds its inner result into
 * a second, outer pass. Threads share the algorithm handle but not the context, and an OpenSSL
 * failure reaches the caller as an exception.
 */
#include "hmac.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

namespace zr_http::detail {
namespace {

constexpr int kBlockBytes = 64;
constexpr int kDigestBytes = 32;

const EVP_MD* sha256Method()
{
    // Fetched once: an implicit fetch per call takes a lock every thread shares.
    static const EVP_MD* const method = []()
        {
            const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
            // The fetched handle is kept for the life of the process, so it is not freed; the
            // built-in one serves if the fetch fails.
            return fetched ? fetched : EVP_sha256();
        }();
    return method;
}

// This thread's digest context, made once.
struct DigestContext
{
    DigestContext(): context(EVP_MD_CTX_new()) {}
    ~DigestContext() { EVP_MD_CTX_free(context); }
    EVP_MD_CTX* const context;
};

// SHA-256 of a followed by b.
void digest(const void* a, size_t aBytes, const void* b, size_t bBytes, unsigned char* out)
{
    thread_local DigestContext digestContext;
    EVP_MD_CTX* context = digestContext.context;
    unsigned int length = 0;
    // The init starts afresh whatever an earlier call left in the context. A context that could
    // not be allocated ends in the exception too.
    if (!context || EVP_DigestInit_ex(context, sha256Method(), nullptr) != 1
        || EVP_DigestUpdate(context, a, aBytes) != 1 || (bBytes > 0 && EVP_DigestUpdate(context, b, bBytes) != 1)
        || EVP_DigestFinal_ex(context, out, &length) != 1 || length != kDigestBytes)
    {
        // Nothing keyed may be computed wrongly in silence.
        throw std::runtime_error("SHA-256 failed");
    }
}

} // namespace

QByteArray hmacSha256(const QByteArray& key, const QByteArray& data)
{
    // The zeros are the padding of a short key: a 20-byte key is followed by 44 of them, a
    // 100-byte key becomes its 32-byte hash and 32 of them.
    std::array<unsigned char, kBlockBytes> block{};
    if (key.size() > kBlockBytes)
        digest(key.constData(), size_t(key.size()), nullptr, 0, block.data());
    else
        std::memcpy(block.data(), key.constData(), size_t(key.size()));
    std::array<unsigned char, kBlockBytes> pad;
    std::transform(block.begin(), block.end(), pad.begin(), [](unsigned char byte) { return byte ^ 0x36; });
    unsigned char inner[kDigestBytes];
    digest(pad.data(), pad.size(), data.constData(), size_t(data.size()), inner);
    // Built from the block again, since the pad still holds the key XORed with 0x36.
    std::transform(block.begin(), block.end(), pad.begin(), [](unsigned char byte) { return byte ^ 0x5c; });
    QByteArray result(kDigestBytes, Qt::Uninitialized);
    digest(pad.data(), pad.size(), inner, sizeof(inner), reinterpret_cast<unsigned char*>(result.data()));
    return result;
}

QByteArray sha256(const QByteArray& data)
{
    QByteArray result(kDigestBytes, Qt::Uninitialized);
    digest(data.constData(), size_t(data.size()), nullptr, 0, reinterpret_cast<unsigned char*>(result.data()));
    return result;
}

} // namespace zr_http::detail
