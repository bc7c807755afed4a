// The HTTP layer's keyed hashes against the published test vectors (RFC 4231 for
// HMAC-SHA-256, FIPS 180-2 for SHA-256): the proofs and nonces of both sides depend on
// them being exactly these functions.

#include "common/http/detail/hmac.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(HmacTest, PublishedVectors)
{
    const struct
    {
        const char* name;
        QByteArray key;
        QByteArray data;
        const char* hex;
    } cases[] = {
        {"RFC 4231 case 1", QByteArray(20, '\x0b'), "Hi There",
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"RFC 4231 case 2", "Jefe", "what do ya want for nothing?",
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        // A key longer than the hash's block is hashed first.
        {"RFC 4231 case 6", QByteArray(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"empty key and data", QByteArray(), QByteArray(),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    for (const auto& c: cases)
        EXPECT_EQ(QByteArray(c.hex), zr_http::detail::hmacSha256(c.key, c.data).toHex()) << c.name;
}

TEST(HmacTest, Sha256PublishedVectors)
{
    EXPECT_EQ(QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"),
        zr_http::detail::sha256("abc").toHex());
    EXPECT_EQ(QByteArray("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"),
        zr_http::detail::sha256(QByteArray()).toHex());
}

// Each thread keeps a context of its own: many at once still get the right value.
TEST(HmacTest, ThreadsAtOnce)
{
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
    {
        threads.emplace_back([&]()
            {
                for (int i = 0; i < 2000; ++i)
                {
                    if (zr_http::detail::hmacSha256("Jefe", "what do ya want for nothing?").toHex()
                        != "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843")
                    {
                        ++wrong;
                    }
                }
            });
    }
    for (std::thread& thread: threads)
        thread.join();
    EXPECT_EQ(0, wrong.load());
}

} // namespace
