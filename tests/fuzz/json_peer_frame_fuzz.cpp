// libFuzzer target for a frame of a peer that asked for the JSON data format:
// {"header": ..., "tran": ...}, read as the transport reads it (the header) and then
// decoded and dispatched by command as the bus's reception does (transaction_dispatch.h).
// What is delivered must survive what the bus does with it next: written as UBJSON for
// the log and the UBJSON peers, and as a JSON frame for the JSON peers, each of which
// must decode and dispatch again.
// Built only with clang and TRELLIS_BUILD_FUZZ; run:
//     json_peer_frame_fuzz -detect_leaks=0 CORPUS_DIR
// Seeds: TRELLIS_FUZZ_WRITE_SEEDS=DIR json_peer_frame_fuzz (see fuzz_support.h).
#include "fuzz_samples.h"
#include "fuzz_support.h"

#include "transaction/json_transaction_serializer.h"
#include "bus/transaction_dispatch.h"

#include <cstdlib>

using namespace ec2;

namespace {

std::vector<QByteArray> seeds()
{
    std::vector<QByteArray> result;
    fuzz::visitSampleTransactions([&](const auto& tran, const WmTransactionTransportHeader& header)
    {
        result.push_back(WmJsonTransactionSerializer::serializedTransactionWithHeader(tran, header));
    });
    return result;
}

bool redelivers(Wm::SerializationFormat format, const QByteArray& bytes)
{
    bool delivered = false;
    const bool handled = handleTransaction(format, bytes, [&](const auto&) { delivered = true; }, FastFunctionType());
    return handled && delivered;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::startPeerTarget(seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1 << 20))
        return 0;
    const QByteArray body = fuzz::bytesOf(data, size);
    QJsonValue document;
    WmTransactionTransportHeader header;
    if (!QJson::parse(body, &document) || !document.isObject()
        || !QJson::deserialize(document.toObject().value(QStringLiteral("header")), &header))
    {
        return 0;
    }
    handleTransaction(Wm::SerializationFormat::json, body,
        [&](const auto& tran)
        {
            if (!redelivers(Wm::SerializationFormat::ubjson, WmUbjson::serialized(tran)))
                std::abort();
            if (!redelivers(Wm::SerializationFormat::json,
                    WmJsonTransactionSerializer::serializedTransactionWithHeader(tran, header)))
            {
                std::abort();
            }
        },
        FastFunctionType());
    return 0;
}
