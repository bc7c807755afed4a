// libFuzzer target for the server's HTTP request reader: the request stream parser fed
// as the connection processor feeds it (header first, then the body after continueBody,
// pipelined requests on one connection), with the input cut into the fragments of a
// slow or bursty client (first byte: see fuzz::Fragmenter).
// Built only with clang and TRELLIS_BUILD_FUZZ; run:
//     http_request_parser_fuzz -detect_leaks=0 CORPUS_DIR
#include "fuzz_support.h"

#include "common/http/detail/http_stream_parser.h"

using zr_http::detail::ParseError;
using zr_http::detail::RequestStreamParser;

namespace {

// Small limits, so that the refusals are reached as well as the ordinary path.
constexpr int kMaxHeaderBytes = 4 * 1024;
constexpr qint64 kMaxBodyBytes = 16 * 1024;

class Connection
{
public:
    Connection() { startRequest(); }

    // False once the processor would close the connection.
    bool receive(const QByteArray& bytes)
    {
        m_buffer.append(bytes);
        for (;;)
        {
            if (!feedBuffered())
                return false;
            if (!m_readingBody)
            {
                if (!m_parser.isHeaderDone())
                    return true;
                lookAtHeader();
                m_readingBody = true;
                m_parser.setMaxBodyBytes(kMaxBodyBytes);
                m_parser.continueBody();
                continue;
            }
            if (!m_parser.isDone())
                return true;
            if (!m_parser.request().isKeepAlive())
                return false;
            startRequest();
        }
    }

private:
    void startRequest()
    {
        m_parser.reset(kMaxHeaderBytes, kMaxBodyBytes);
        m_readingBody = false;
    }

    // The connection processor's loop: feed until the parser stops taking bytes.
    bool feedBuffered()
    {
        while (!m_buffer.isEmpty())
        {
            const qint64 used = m_parser.feed(m_buffer.constData(), m_buffer.size());
            if (used < 0 || used > m_buffer.size())
                __builtin_trap();
            m_buffer.remove(0, int(used));
            if (m_parser.error() != ParseError::none)
                return false;
            if (used == 0 || m_parser.isDone() || (m_parser.isHeaderDone() && !m_readingBody))
                return true;
        }
        return true;
    }

    // What the server reads of every header before choosing a handler.
    void lookAtHeader()
    {
        zr_http::Request& request = m_parser.request();
        (void) request.path();
        (void) request.query().queryItems(QUrl::FullyDecoded);
        (void) zr_http::getHeaderValue(request.headers, "Authorization");
        (void) m_parser.contentLength();
        (void) m_parser.hasBody();
    }

    RequestStreamParser m_parser;
    QByteArray m_buffer;
    bool m_readingBody = false;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::silenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1 << 18))
        return 0;
    fuzz::Fragmenter fragments(data[0], fuzz::bytesOf(data + 1, size - 1));
    Connection connection;
    while (!fragments.atEnd())
    {
        if (!connection.receive(fragments.next()))
            break;
    }
    return 0;
}
