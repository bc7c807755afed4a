// libFuzzer target for the readers of the transport header that travels beside every
// transaction: the UBJSON reader (alone and as the frame split reads it) and the JSON
// reader, each on the whole input. A header that reads must keep within its ranges and
// read back the same after it is written again in either encoding.
// Built only with clang and TRELLIS_BUILD_FUZZ; run:
//     transport_header_fuzz -detect_leaks=0 CORPUS_DIR
// Seeds: TRELLIS_FUZZ_WRITE_SEEDS=DIR transport_header_fuzz (see fuzz_support.h).
#include "fuzz_samples.h"
#include "fuzz_support.h"

#include "transaction/transaction_transport_header.h"
#include "transaction/ubjson_transaction_serializer.h"

#include <cstdlib>
#include <limits>

using namespace ec2;

namespace {

std::vector<QByteArray> seeds()
{
    std::vector<WmTransactionTransportHeader> headers{WmTransactionTransportHeader(), fuzz::sampleHeader(7, 2)};
    WmTransactionTransportHeader replay = fuzz::sampleHeader(9);
    replay.flags = Wm::ProxyToClientsOnly;
    replay.dstPeers = {fuzz::kLocalPeer, fuzz::kOtherPeer};
    replay.processedPeers += fuzz::kLocalPeer;
    headers.push_back(replay);
    WmTransactionTransportHeader noRoute = fuzz::sampleHeader(11, std::numeric_limits<qint32>::max());
    headers.push_back(noRoute);
    std::vector<QByteArray> result;
    for (const WmTransactionTransportHeader& header: headers)
    {
        result.push_back(WmUbjson::serialized(header));
        result.push_back(QJson::serialized(header));
    }
    return result;
}

void checkReadsBack(const WmTransactionTransportHeader& header)
{
    if (header.distance < 0)
        std::abort(); // the readers' range check
    bool ok = false;
    if (WmUbjson::deserialized(WmUbjson::serialized(header), WmTransactionTransportHeader(), &ok) != header || !ok)
        std::abort();
    if (QJson::deserialized(QJson::serialized(header), WmTransactionTransportHeader(), &ok) != header || !ok)
        std::abort();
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
    const QByteArray bytes = fuzz::bytesOf(data, size);
    bool ok = false;
    const auto fromUbjson = WmUbjson::deserialized(bytes, WmTransactionTransportHeader(), &ok);
    if (ok)
        checkReadsBack(fromUbjson);
    WmTransactionTransportHeader fromFrame;
    QByteArray tran;
    if (WmUbjsonTransactionSerializer::deserializeTran(bytes.constData(), bytes.size(), fromFrame, tran))
        checkReadsBack(fromFrame);
    const auto fromJson = QJson::deserialized(bytes, WmTransactionTransportHeader(), &ok);
    if (ok)
        checkReadsBack(fromJson);
    return 0;
}
