// libFuzzer target for the accepting side's reader of the requests a peer writes on a
// socket of its transaction connection (a bidirectional connection, or the second socket
// of a POST channel): HTTP requests one after another, each body one transaction frame.
// The first byte cuts the rest into network fragments (fuzz::Fragmenter). Every body
// handed on must keep within the transaction bound; its frame is split as the transport
// splits it.
// Built only with clang and TRELLIS_BUILD_FUZZ; run:
//     transaction_request_fuzz -detect_leaks=0 CORPUS_DIR
// Seeds: TRELLIS_FUZZ_WRITE_SEEDS=DIR transaction_request_fuzz (see fuzz_support.h).
#include "fuzz_samples.h"
#include "fuzz_support.h"

#include "transport/transaction_stream_parser.h"
#include "transaction/ubjson_transaction_serializer.h"

#include "common/http/http_types.h"

#include <cstdlib>

using namespace ec2;

namespace {

constexpr qint64 kMaxTransactionBytes = 16 * 1024;

// A POST as the originating peer's HTTP client writes it to "ec2/forward_events/N".
QByteArray post(int n, const QByteArray& body, bool keepAlive = true)
{
    zr_http::HttpHeaders headers;
    zr_http::insertHeader(&headers, "Host", "127.0.0.1:7001");
    zr_http::insertHeader(&headers, "Content-Type", "application/ubjson");
    zr_http::insertHeader(&headers, "Content-Length", QByteArray::number(body.size()));
    zr_http::insertHeader(&headers, "X-Zr-Connection-Guid", fuzz::kRemoteInstance.toByteArray());
    zr_http::insertHeader(&headers, "X-Zr-Connection-Direction", "outgoing");
    zr_http::insertHeader(&headers, "Connection", keepAlive ? "keep-alive" : "close");
    return "POST /ec2/forward_events/" + QByteArray::number(n) + " HTTP/1.1\r\n" + zr_http::serializeHeaders(headers)
        + "\r\n" + body;
}

std::vector<QByteArray> seeds()
{
    QByteArray stream;
    int n = 0;
    fuzz::visitSampleTransactions([&](const auto& tran, const WmTransactionTransportHeader& header)
    {
        if (n < 4)
            stream += post(++n, WmUbjsonTransactionSerializer::serializedTransactionWithHeader(WmUbjson::serialized(tran), header));
    });
    stream += post(++n, QByteArray()); // keep-alive
    std::vector<QByteArray> result;
    for (const uint8_t split: {uint8_t(0), uint8_t(1), uint8_t(7)})
        result.push_back(QByteArray(1, char(split)) + stream);
    result.push_back(QByteArray(1, '\0') + post(1, "\x5b\x5d", false));
    return result;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::startPeerTarget(seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1 << 20))
        return 0;
    WmTransactionRequestStreamParser parser(kMaxTransactionBytes, [](const zr_http::HttpHeaders&) {},
        [](const QByteArray& body) { return fuzz::takeTransactionBody(body, kMaxTransactionBytes); });
    fuzz::Fragmenter fragments(data[0], fuzz::bytesOf(data + 1, size - 1));
    while (!fragments.atEnd())
    {
        if (!parser.processData(fragments.next()))
            break;
    }
    return 0;
}
