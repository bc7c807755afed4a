// libFuzzer target for the clients' HTTP response reader: the response stream parser
// fed as the asynchronous client feeds it (interim 1xx answers skipped, the body taken
// after the header, end of stream at the close), with the input cut into the fragments
// of a slow or bursty server. First byte: the split (see fuzz::Fragmenter); second
// byte, bit 0: the request was a HEAD.
// Built only with clang and TRELLIS_BUILD_FUZZ; run:
//     http_response_parser_fuzz -detect_leaks=0 CORPUS_DIR
#include "fuzz_support.h"

#include "common/http/detail/http_stream_parser.h"

using zr_http::detail::ParseError;
using zr_http::detail::ResponseStreamParser;

namespace {

constexpr int kMaxResponseHeaderBytes = 8 * 1024;
constexpr qint64 kMaxBodyBytes = 64 * 1024;

class Exchange
{
public:
    explicit Exchange(bool head): m_head(head) { startResponse(); }

    // False once the client would stop reading: an error, or the answer is complete.
    bool receive(const QByteArray& bytes)
    {
        m_buffer.append(bytes);
        m_bytesSinceReset = m_bytesSinceReset || !bytes.isEmpty();
        while (!m_buffer.isEmpty())
        {
            const qint64 used = m_parser.feed(m_buffer.constData(), m_buffer.size());
            if (used < 0 || used > m_buffer.size())
                __builtin_trap();
            m_buffer.remove(0, int(used));
            if (m_parser.error() != ParseError::none)
                return false;
            if (m_parser.isHeaderDone() && !m_headerHandled)
            {
                onHeader();
                continue;
            }
            if (m_parser.isDone() || used == 0)
                break;
        }
        if (m_bodyBytes > kMaxBodyBytes)
            return false;
        if (m_parser.isDone())
        {
            (void) m_parser.isKeepAlive();
            (void) m_parser.needEof();
            return false;
        }
        return true;
    }

    // The server closed. A parser that has not seen a byte since its start is not fed
    // the end: the client reports the lost connection instead.
    void close()
    {
        if (!m_bytesSinceReset || m_parser.isDone() || m_parser.error() != ParseError::none)
            return;
        m_parser.feedEof();
    }

private:
    void startResponse()
    {
        m_parser.reset(kMaxResponseHeaderBytes, m_head,
            [this](const char*, qint64 size) { m_bodyBytes += size; });
        m_headerHandled = false;
        m_bytesSinceReset = !m_buffer.isEmpty();
    }

    void onHeader()
    {
        m_headerHandled = true;
        const zr_http::Response& header = m_parser.response();
        (void) zr_http::getHeaderValue(header.headers, "WWW-Authenticate");
        if (header.statusCode >= 100 && header.statusCode < 200)
        {
            startResponse();    // an interim answer: the real one follows
            return;
        }
        m_parser.continueBody();
    }

    ResponseStreamParser m_parser;
    QByteArray m_buffer;
    const bool m_head;
    bool m_headerHandled = false;
    bool m_bytesSinceReset = false;
    qint64 m_bodyBytes = 0;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::silenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > (1 << 18))
        return 0;
    fuzz::Fragmenter fragments(data[0], fuzz::bytesOf(data + 2, size - 2));
    Exchange exchange((data[1] & 1) != 0);
    while (!fragments.atEnd())
    {
        if (!exchange.receive(fragments.next()))
            return 0;
    }
    exchange.close();
    return 0;
}
