// WmTransactionTransportHeader: the per-hop routing data that travels beside a
// transaction on a peer connection (never inside it, never logged, never cached). The
// first sender gives it its origin (transport sequence, sender, running instance) with
// fillSequence; forwarders keep that origin and add a hop. A value type owned by one send or one
// reception; fillSequence may run on any thread (one atomic step on a process-wide
// counter).
#pragma once

#include "common/encoding/wm_csv.h"
#include "common/encoding/wm_fields.h"
#include "common/encoding/wm_json.h"
#include "common/encoding/wm_ubjson_serialization.h"
#include "common/identity/wm_uuid.h"
#include "common/encoding/wm_xml.h"

#include <QtCore/QFlags>
#include <QtCore/QMetaType>
#include <QtCore/QSet>

#include <atomic>

namespace Wm {

enum TTHeaderFlag: qint32
{
    // A sync replay: a receiving server forwards it to its own clients only.
    ProxyToClientsOnly = 1,
};
Q_DECLARE_FLAGS(TTHeaderFlags, TTHeaderFlag)
Q_DECLARE_OPERATORS_FOR_FLAGS(TTHeaderFlags)

} // namespace Wm

namespace ec2 {

// The next transport sequence of this process; starts at 1, advanced only by fillSequence.
extern std::atomic<qint32> wm_transportHeader_sequence;

struct WmTransactionTransportHeader
{
    WmTransactionTransportHeader() = default;
    explicit WmTransactionTransportHeader(const QSet<WmUuid>& processedPeers,
        const QSet<WmUuid>& dstPeers = QSet<WmUuid>()):
        processedPeers(processedPeers), dstPeers(dstPeers)
    {
    }

    // Gives the header its origin once: a header with a sequence keeps everything.
    void fillSequence();
    // One hop more for a forwarded copy; the largest distance, which a server sends for a
    // peer it knows no route to, stays the largest.
    void addHop();
    // "ttSeq=%1 sender=%2:%3"
    QString toString() const;

    QSet<WmUuid> processedPeers; // peers that already have the transaction
    QSet<WmUuid> dstPeers;       // empty: every peer
    qint32 sequence = 0;         // 0: no origin yet
    WmUuid sender;
    WmUuid senderRuntimeID;
    Wm::TTHeaderFlags flags;
    qint32 distance = 0;         // hops travelled
};
WM_DECLARE_FIELDS(WmTransactionTransportHeader,
    (processedPeers)(dstPeers)(sequence)(sender)(senderRuntimeID)(flags)(distance))
// The readers refuse a negative distance, with a warning line: it would make a route
// look shorter than a direct link.
bool wmFieldsInRange(const WmTransactionTransportHeader& header);

// Registers the type for queued signals under "ec2::WmTransactionTransportHeader";
// idempotent, any thread.
int registerTransportHeaderMetaType();

} // namespace ec2

Q_DECLARE_METATYPE(ec2::WmTransactionTransportHeader)

template<> struct WmJsonRequiredFields<ec2::WmTransactionTransportHeader>: std::true_type {};

// Flags travel as a signed 32-bit integer holding all 32 bits; as text, in decimal.
namespace WmUbjson {
template<> struct Codec<Wm::TTHeaderFlags>
{
    static void write(Writer* w, Wm::TTHeaderFlags v) { w->writeInt32(qint32(v)); }
    static bool read(Reader* r, Wm::TTHeaderFlags* v)
    {
        qint32 value = 0;
        if (!r->readInt32(&value))
            return false;
        *v = Wm::TTHeaderFlags(value);
        return true;
    }
};
} // namespace WmUbjson

namespace QJson {
// A JSON string of the decimal integer; a reader also takes an in-range number, never null.
template<> struct Codec<Wm::TTHeaderFlags>
{
    static void write(WmJsonContext*, Wm::TTHeaderFlags v, QJsonValue* out) { *out = QString::number(qint32(v)); }
    static bool read(WmJsonContext*, const QJsonValue& in, Wm::TTHeaderFlags* v)
    {
        qint32 value = 0;
        if (!readInt32OrString(in, &value))
            return false;
        *v = Wm::TTHeaderFlags(value);
        return true;
    }
};
} // namespace QJson

namespace WmJsonText {
template<> struct Codec<Wm::TTHeaderFlags>
{
    static void write(WmJsonWriter* w, Wm::TTHeaderFlags v) { w->writeQuotedInt(qint32(v)); }
};
} // namespace WmJsonText

namespace WmCsv {
template<> struct Codec<Wm::TTHeaderFlags>: ScalarCodec<Wm::TTHeaderFlags>
{
    static void write(Wm::TTHeaderFlags v, WmCsvStreamWriter* w) { w->writeField(QByteArray::number(qint32(v))); }
};
} // namespace WmCsv

namespace WmXml {
template<> struct Codec<Wm::TTHeaderFlags>
{
    static void write(Wm::TTHeaderFlags v, QXmlStreamWriter* w) { w->writeCharacters(QString::number(qint32(v))); }
};
} // namespace WmXml
