// libFuzzer target for the reader of a transaction stream, the endless multipart answer
// an originating peer reads: the multipart parts, with the gzip stage (one member per
// part) and the base64 stage of length-prefixed records as the handshake turns them on.
// The first byte cuts the rest into network fragments (fuzz::Fragmenter), the second
// turns on gzip (bit 0) and base64 records (bit 1). Every record handed on must keep
// within the transaction bound, and its transport frame is split as the transport does.
// Built only with clang and TRELLIS_BUILD_FUZZ; run:
//     transaction_stream_fuzz -detect_leaks=0 CORPUS_DIR
// Seeds: TRELLIS_FUZZ_WRITE_SEEDS=DIR transaction_stream_fuzz (see fuzz_support.h).
#include "fuzz_samples.h"
#include "fuzz_support.h"

#include "transport/transaction_stream_parser.h"
#include "transport/transaction_transport.h"
#include "transaction/ubjson_transaction_serializer.h"

#include "common/byte_stream/gzip_stream.h"
#include "common/byte_stream/sized_data_decoder.h"

#include <cstdlib>

using namespace ec2;

namespace {

// Small, so that the refusals of oversized parts and records are reached too.
constexpr qint64 kMaxTransactionBytes = 16 * 1024;
constexpr uint8_t kGzip = 1;
constexpr uint8_t kBase64 = 2;

// One part as the accepting transport writes it (WmTransactionTransport::appendPart).
QByteArray part(const QByteArray& body, const QByteArray& contentType, bool gzip)
{
    QByteArray plain = QByteArray("\r\n--") + WmTransactionTransport::TUNNEL_MULTIPART_BOUNDARY + "\r\n"
        + "Content-Length: " + QByteArray::number(body.size()) + "\r\nContent-Type: " + contentType + "\r\n\r\n"
        + body;
    return gzip ? WmGzip::compress(plain) : plain;
}

std::vector<QByteArray> seeds()
{
    std::vector<QByteArray> frames;
    fuzz::visitSampleTransactions([&](const auto& tran, const WmTransactionTransportHeader& header)
    {
        if (frames.size() < 4)
            frames.push_back(WmUbjsonTransactionSerializer::serializedTransactionWithHeader(WmUbjson::serialized(tran), header));
    });
    std::vector<QByteArray> result;
    for (const uint8_t mode: {uint8_t(0), kGzip, kBase64, uint8_t(kGzip | kBase64)})
    {
        QByteArray stream;
        if (mode & kBase64)
        {
            // The records queued together share a part; an empty part is a keep-alive.
            QByteArray records;
            for (const QByteArray& frame: frames)
                records += WmSizedData::encode(frame);
            stream = part(records.left(records.size() / 2).toBase64(), "application/text", mode & kGzip)
                + part(records.mid(records.size() / 2).toBase64(), "application/text", mode & kGzip)
                + part(QByteArray(), "application/text", mode & kGzip);
        }
        else
        {
            for (const QByteArray& frame: frames)
                stream += part(frame, "application/ubjson", mode & kGzip);
        }
        for (const uint8_t split: {uint8_t(0), uint8_t(7)})
            result.push_back(QByteArray(1, char(split)) + QByteArray(1, char(mode)) + stream);
    }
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
    if (size < 2 || size > (1 << 20))
        return 0;
    WmTransactionStreamParser parser(kMaxTransactionBytes, [](const zr_http::HttpHeaders&) {},
        [](const QByteArray& body) { return fuzz::takeTransactionBody(body, kMaxTransactionBytes); });
    if (!parser.setContentType(WmTransactionTransport::TUNNEL_CONTENT_TYPE))
        std::abort();
    parser.setGzip(data[1] & kGzip);
    parser.setBase64(data[1] & kBase64);
    fuzz::Fragmenter fragments(data[0], fuzz::bytesOf(data + 2, size - 2));
    while (!fragments.atEnd())
    {
        if (!parser.processData(fragments.next()))
            break;
    }
    return 0;
}
