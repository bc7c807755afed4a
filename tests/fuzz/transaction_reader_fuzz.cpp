// libFuzzer target for the transaction readers: the UBJSON frame split, the envelope and
// the params of every command in UBJSON, and the JSON frame (envelope, params, header).
// Built only with clang and TRELLIS_BUILD_FUZZ=ON; run:
//     transaction_reader_fuzz -detect_leaks=0 CORPUS_DIR
// (Qt keeps a few process-lifetime allocations that the leak check would report.)
#include "transaction/command_params.h"
#include "transaction/transaction_transport_header.h"
#include "transaction/ubjson_transaction_serializer.h"

#include "common/log/wm_log.h"

#include <cstddef>
#include <cstdint>

using namespace ec2;

namespace {

void readUbjsonTransaction(const QByteArray& bytes)
{
    WmUbjsonReader<QByteArray> reader(&bytes);
    WmAbstractTransaction envelope;
    if (!WmSerialization::deserialize(&reader, &envelope))
        return;
    visitCommandParams(envelope.command, [&](auto tag)
    {
        WmTransaction<typename decltype(tag)::type> tran(envelope);
        WmUbjson::read(&reader, &tran.params);
    });
}

void readJsonFrame(const QByteArray& bytes)
{
    QJsonValue frame;
    if (!QJson::parse(bytes, &frame))
        return;
    const QJsonObject object = frame.toObject();
    WmTransactionTransportHeader header;
    QJson::deserialize(object.value(QStringLiteral("header")), &header);
    const QJsonValue tranValue = object.value(QStringLiteral("tran"));
    WmAbstractTransaction envelope;
    if (!QJson::deserialize(tranValue, &envelope))
        return;
    visitCommandParams(envelope.command, [&](auto tag)
    {
        WmTransaction<typename decltype(tag)::type> tran(envelope);
        WmJsonContext context;
        QJson::deserialize(&context, tranValue.toObject(), QStringLiteral("params"), &tran.params);
    });
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Refusals log a line each: keep them out of the fuzzer's output and speed.
    for (int channel = 0; channel < WmLog::ChannelCount; ++channel)
        WmLog::setLevel(channel, WmLog::Always);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1 << 20))
        return 0;
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));
    WmTransactionTransportHeader header;
    QByteArray tran;
    if (WmUbjsonTransactionSerializer::deserializeTran(bytes.constData(), bytes.size(), header, tran))
        readUbjsonTransaction(tran);
    readUbjsonTransaction(bytes);
    readJsonFrame(bytes);
    return 0;
}
