// What an accepting transport writes on its socket for each kind of peer: the multipart
// part around the body, the body in the peer's format (UBJSON header + transaction, the
// JSON frame, the mobile JSON line), base64 records and gzip parts, byte for byte.
#include "transport/transaction_transport.h"
#include "transaction/transaction_fixtures.h"

#include "common/api/api_full_info_data.h"
#include "common/byte_stream/gzip_stream.h"
#include "common/byte_stream/sized_data_decoder.h"
#include "common/http/multipart_content_parser.h"
#include "common/http/wm_stream_socket.h"
#include "common/identity/wm_common_module.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace ec2;
using test::fromHex;

namespace {

// The three ids differ so that a mix-up shows in the bytes: kLocal is the accepting side and the
// module's own id, kRemote is the connected peer, and kSender stands in headers whose sender is
// already filled in, where kLocal must not replace it.
const WmUuid kLocal = WmUuid::fromString(QStringLiteral("{80000000-0000-0000-0000-000000000000}"));
const WmUuid kRemote = WmUuid::fromString(QStringLiteral("{90000000-0000-0000-0000-000000000009}"));
const WmUuid kSender = WmUuid::fromString(QStringLiteral("{a0000000-0000-0000-0000-00000000000a}"));

// removeUser of the worked example: envelope, then the id record.
WmTransaction<ApiIdData> removeUser()
{
    WmTransaction<ApiIdData> tran(ApiCommand::removeUser, ApiIdData(test::kPeerId));
    // Assigning through the base reference replaces the envelope alone (command, peer id,
    // persistent info); the typed params belong to the derived template and are set separately.
    static_cast<WmAbstractTransaction&>(tran) = test::exampleEnvelope(ApiCommand::removeUser);
    tran.params = ApiIdData(test::kPeerId);
    return tran;
}

QByteArray removeUserUbjson()
{
    // The command is a UBJSON int32: marker 6C ('l'), then four big-endian bytes, 00 00 01 F6 =
    // 256 + 246 = 502, the same number the JSON form writes as a string. 5B and 5D are the
    // brackets of the array holding the id record.
    return test::exampleEnvelopeBytes("6C 00 00 01 F6") + fromHex("5B") + fromHex(test::kPeerIdHex) + fromHex("5D");
}

// Written out by hand so that the tests compare against fixed bytes and not against the
// serializer's own output. Keys are in alphabetical order, command and timestamp are strings while
// sequence is a plain number, and a change in any of these breaks the match.
const QByteArray kRemoveUserJson =
    "{\"command\":\"502\",\"isLocal\":false,\"params\":{\"id\":\"{00112233-4455-6677-8899-aabbccddeeff}\"},"
    "\"peerID\":\"{00112233-4455-6677-8899-aabbccddeeff}\",\"persistentInfo\":{\"dbID\":"
    "\"{0f0e0d0c-0b0a-0908-0706-050403020100}\",\"sequence\":7,\"timestamp\":\"1420070400000\"}}";

// Sequence and sender are preset, and the tests expect them to go out as they stand, which makes
// the output predictable. A header whose sequence is still 0 gets a fresh one on sending, so its
// bytes can't be compared with a constant.
WmTransactionTransportHeader fixedHeader()
{
    WmTransactionTransportHeader header({kLocal});
    header.sequence = 17;
    header.sender = kSender;
    header.senderRuntimeID = kSender;
    return header;
}

// The JSON of fixedHeader(). The one processed peer is the kLocal given to the constructor; the
// empty destination set is still written, as [], and the flags are a string.
const QByteArray kFixedHeaderJson =
    "{\"distance\":0,\"dstPeers\":[],\"flags\":\"0\",\"processedPeers\":[\"{80000000-0000-0000-0000-000000000000}\"],"
    "\"sender\":\"{a0000000-0000-0000-0000-00000000000a}\",\"senderRuntimeID\":\"{a0000000-0000-0000-0000-00000000000a}\","
    "\"sequence\":17}";

// The CRLF that ends the previous part is written in front of each delimiter, so a part has no
// CRLF after its body and expected streams are made by plain concatenation. Content-Length counts
// the body as it is written: for base64 that is the encoded text, not the bytes it stands for.
QByteArray expectedPart(const QByteArray& contentType, const QByteArray& body)
{
    return "\r\n--ec2boundary\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nContent-Type: "
        + contentType + "\r\n\r\n" + body;
}

// An accepting transport streaming into one end of a socket pair; the test reads the other.
class AcceptedTransport
{
public:
    AcceptedTransport(Wm::PeerType peerType, Wm::SerializationFormat format, bool base64 = false,
        const QByteArray& contentEncoding = QByteArray())
    {
        // The module id is process-wide, and a sender the transport fills in is compared with it,
        // so it is set before the transport exists.
        WmCommonModule::instance()->setModuleGUID(kLocal);
        int fds[2];
        // EXPECT and not ASSERT, because a fatal assertion returns from the function with a value,
        // which a constructor can't do.
        EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        m_peerFd = fds[1];
        zr_http::Request request;
        if (base64)
            zr_http::insertHeader(&request.headers, "X-Zr-base64-encoding-required", "true");
        transport = std::make_unique<WmTransactionTransport>(WmUuid::createUuid(),
            ApiPeerData(kLocal, WmUuid::createUuid(), Wm::PeerType::server), ApiPeerData(kRemote, WmUuid(), peerType, format),
            WmStreamSocket::fromDescriptor(fds[0]), ConnectionType::incoming, request, contentEncoding);
        // No handshake runs over the socket pair, so the states that would follow one are set by
        // hand, in their order; the tests can send as soon as the constructor returns.
        transport->setState(WmTransactionTransport::Connected);
        transport->setState(WmTransactionTransport::ReadyForStreaming);
    }

    ~AcceptedTransport()
    {
        // The transport goes first, while the peer's end is still open, so it is not left writing
        // to a closed pair. The connect state for kRemote is kept by id outside the object and is
        // cleared last, since every AcceptedTransport uses that same id.
        transport.reset();
        ::close(m_peerFd);
        WmTransactionTransport::connectDone(kRemote);
    }

    // Everything written until the line has been quiet for quietMs.
    QByteArray readAll(int quietMs = 300)
    {
        QByteArray result;
        for (;;)
        {
            // The wait starts anew after each read, so a long stream may take longer than quietMs
            // in all, and a call on an open connection lasts at least that long. A pause in
            // writing longer than quietMs ends the result early.
            pollfd pfd{m_peerFd, POLLIN, 0};
            if (::poll(&pfd, 1, quietMs) <= 0)
                return result;
            char buffer[65536];
            const ssize_t n = ::read(m_peerFd, buffer, sizeof(buffer));
            // Zero is the end of the stream and a negative value an error; both return what was
            // collected so far.
            if (n <= 0)
                return result;
            result.append(buffer, int(n));
        }
    }

    std::unique_ptr<WmTransactionTransport> transport;

private:
    // The test's end of the pair, closed by the destructor; the other end is handed to the stream
    // socket.
    int m_peerFd = -1;
};

TEST(TransportPeerEncoding, BodyByPeerTypeAndFormat)
{
    struct Case
    {
        const char* name;
        Wm::PeerType peerType;
        Wm::SerializationFormat format;
        QByteArray contentType;
        QByteArray body;
    };
    // The UBJSON body is the header's encoding followed directly by the transaction's, with no
    // separator or outer object. The JSON bodies differ by peer: a mobile client gets no header
    // and a CRLF at the end, a desktop client gets both objects and no CRLF.
    const QByteArray ubjsonBody = WmUbjson::serialized(fixedHeader()) + removeUserUbjson();
    const Case cases[] = {
        {"server", Wm::PeerType::server, Wm::SerializationFormat::ubjson, "application/ubjson", ubjsonBody},
        {"mobile UBJSON", Wm::PeerType::mobileClient, Wm::SerializationFormat::ubjson, "application/ubjson", ubjsonBody},
        {"mobile JSON", Wm::PeerType::mobileClient, Wm::SerializationFormat::json, "application/json",
            "{\"tran\":" + kRemoveUserJson + "}\r\n"},
        {"desktop JSON", Wm::PeerType::desktopClient, Wm::SerializationFormat::json, "application/json",
            "{\"header\":" + kFixedHeaderJson + ",\"tran\":" + kRemoveUserJson + "}"},
    };
    for (const Case& c: cases)
    {
        AcceptedTransport accepted(c.peerType, c.format);
        accepted.transport->sendTransaction(removeUser(), fixedHeader());
        EXPECT_EQ(expectedPart(c.contentType, c.body), accepted.readAll()) << c.name;
    }
}

TEST(TransportPeerEncoding, MobileClientGetsOnlyItsCommandsButTheSequenceIsTaken)
{
    AcceptedTransport accepted(Wm::PeerType::mobileClient, Wm::SerializationFormat::json);
    WmTransaction<ApiFullInfoData> fullInfo(ApiCommand::getFullInfo);
    WmTransactionTransportHeader header({kLocal});
    // The counter is shared by the whole process and other tests move it, so the test looks at the
    // difference and not at a value.
    const qint32 before = wm_transportHeader_sequence.load();
    accepted.transport->sendTransaction(fullInfo, header);
    EXPECT_EQ(before + 1, wm_transportHeader_sequence.load());
    EXPECT_TRUE(accepted.readAll(200).isEmpty());
    // Together with the empty read, this tells a transaction that was dropped from one still
    // waiting in the queue.
    EXPECT_FALSE(accepted.transport->hasUnsendData());
}

TEST(TransportPeerEncoding, EachSendTakesItsOwnSequenceAndKeepsTheCallersHeader)
{
    AcceptedTransport accepted(Wm::PeerType::server, Wm::SerializationFormat::ubjson);
    const WmTransactionTransportHeader header({kLocal});
    accepted.transport->sendTransaction(removeUser(), header);
    accepted.transport->sendTransaction(removeUser(), header);
    // The sequence is filled in on the transport's own copy, so a caller can send one header
    // repeatedly or to several peers without reusing a number.
    EXPECT_EQ(0, header.sequence);
    const QByteArray stream = accepted.readAll();
    std::vector<qint32> sequences;
    WmTransactionStreamParser parser(1 << 20, {},
        [&sequences](const QByteArray& body)
        {
            WmTransactionTransportHeader decoded;
            QByteArray tran;
            // Decoding takes the header off the front and leaves the remaining bytes in tran,
            // which must be the transaction exactly as it was serialized.
            EXPECT_TRUE(WmUbjsonTransactionSerializer::deserializeTran(body.constData(), body.size(), decoded, tran));
            EXPECT_EQ(removeUserUbjson(), tran);
            EXPECT_EQ(WmCommonModule::instance()->moduleGUID(), decoded.sender);
            sequences.push_back(decoded.sequence);
            return true;
        });
    // The content type names the multipart boundary, and here no HTTP response header delivers it,
    // so the parser must be told before it sees the first byte.
    ASSERT_TRUE(parser.setContentType(WmTransactionTransport::TUNNEL_CONTENT_TYPE));
    ASSERT_TRUE(parser.processData(stream));
    ASSERT_EQ(2u, sequences.size());
    EXPECT_GT(sequences[0], 0);
    // Greater, not next: the counter is process-wide, so gaps between two sends of one transport
    // are allowed.
    EXPECT_GT(sequences[1], sequences[0]);
}

TEST(TransportPeerEncoding, SerializedTransactionGoesOutUnchangedInThePeersFormatOnly)
{
    const QByteArray stored = removeUserUbjson();
    {
        AcceptedTransport ubjsonPeer(Wm::PeerType::server, Wm::SerializationFormat::ubjson);
        EXPECT_TRUE(ubjsonPeer.transport->sendSerializedTransaction(Wm::SerializationFormat::ubjson, stored, fixedHeader()));
        EXPECT_EQ(expectedPart("application/ubjson", WmUbjson::serialized(fixedHeader()) + stored), ubjsonPeer.readAll());
    }
    {
        AcceptedTransport jsonPeer(Wm::PeerType::desktopClient, Wm::SerializationFormat::json);
        const qint32 before = wm_transportHeader_sequence.load();
        // A body in another format is refused before a sequence is taken, unlike the command a
        // mobile client doesn't get, which uses one up. The false result tells the caller to
        // serialize for this peer itself.
        EXPECT_FALSE(jsonPeer.transport->sendSerializedTransaction(Wm::SerializationFormat::ubjson, stored,
            WmTransactionTransportHeader({kLocal})));
        EXPECT_EQ(before, wm_transportHeader_sequence.load());
        EXPECT_TRUE(jsonPeer.transport->sendSerializedTransaction(Wm::SerializationFormat::json, kRemoveUserJson, fixedHeader()));
        // A stored JSON transaction goes out bare with a CRLF, without the header/tran object that
        // sendTransaction writes to the same kind of peer. The exact match also shows that the
        // refused call above wrote nothing.
        EXPECT_EQ(expectedPart("application/json", kRemoveUserJson + "\r\n"), jsonPeer.readAll());
    }
}

// A burst queued faster than the socket takes it leaves in a few large writes: the stream
// is still one part per transaction, in order, byte for byte, whatever the body lengths.
TEST(TransportPeerEncoding, BurstIsOnePartPerTransactionInOrder)
{
    AcceptedTransport accepted(Wm::PeerType::server, Wm::SerializationFormat::ubjson);
    const QByteArray header = WmUbjson::serialized(fixedHeader());
    QByteArray expected;
    for (int i = 0; i < 400; ++i)
    {
        // The filler length jumps about instead of growing: 0, 7919, 6838, 5757 for i = 0 to 3. As
        // 7919 and 9000 have no common factor, all 400 lengths differ, and the changing letter
        // makes swapped neighbours visible. The result is no valid transaction, but stored bytes
        // are passed on unread.
        const QByteArray stored = removeUserUbjson() + QByteArray((i * 7919) % 9000, char('a' + i % 26));
        ASSERT_TRUE(accepted.transport->sendSerializedTransaction(Wm::SerializationFormat::ubjson, stored, fixedHeader()));
        expected += expectedPart("application/ubjson", header + stored);
    }
    // Guards the test itself: with less data the burst could fit into few writes and the joining
    // of parts would not be exercised. Nothing is read until everything is queued, for the same
    // reason.
    ASSERT_GT(expected.size(), 4 * WmTransactionTransport::kMaxSocketWriteBytes);
    EXPECT_EQ(expected, accepted.readAll());
}

// Stamped transactions take their bytes from the serializer's cache and their header is
// encoded into the socket write beside them: the stream is still, byte for byte, one part
// per transaction holding the header's UBJSON then the transaction's, whatever the
// header's size (a count above 255 takes a wider marker) and with a before-sending
// handler adding its header line to every part.
TEST(TransportPeerEncoding, CachedBurstIsTheFrameOfEachTransactionByteForByte)
{
    WmUbjsonTransactionSerializer serializer;
    // Constructing the serializer makes it the shared instance the transport uses. It is declared
    // outside the loop so that it outlives each transport.
    ASSERT_EQ(&serializer, WmUbjsonTransactionSerializer::instance());
    for (const bool withHandler: {false, true})
    {
        AcceptedTransport accepted(Wm::PeerType::server, Wm::SerializationFormat::ubjson);
        if (withHandler)
        {
            accepted.transport->setBeforeSendingChunkHandler(
                [](WmTransactionTransport*, zr_http::HttpHeaders* headers)
                { zr_http::insertHeader(headers, "X-Hop-Mark", "on"); });
        }
        const WmUuid dbId = WmUuid::createUuid(); // no other test's entries under these stamps
        QByteArray expected;
        for (int i = 0; i < 600; ++i)
        {
            ApiResourceData record;
            record.id = WmUuid::createUuid();
            record.name = QString((i * 37) % 5000, QChar(u'a' + i % 26));
            WmTransaction<ApiResourceData> tran(ApiCommand::saveResource, record);
            tran.persistentInfo.dbID = dbId;
            // Each record needs its own stamp: the cache finds bytes by it, so a repeated stamp
            // could bring back another record's bytes.
            tran.persistentInfo.sequence = i + 1;
            tran.persistentInfo.timestamp = test::kTimestamp + i;
            WmTransactionTransportHeader header = fixedHeader();
            // Every seventh header gets 300 extra peers, 301 with kLocal, which no longer fits a
            // one-byte count; the others get 0 to 3, for example 2 at i = 6. Small and large
            // headers thus alternate within one socket write.
            const int extraPeers = i % 7 == 0 ? 300 : i % 4;
            for (int peer = 0; peer < extraPeers; ++peer)
                header.processedPeers.insert(WmUuid::createUuid());
            if (i % 5 == 0)
                header.dstPeers.insert(kRemote);
            header.distance = i;
            header.flags = Wm::TTHeaderFlags(i % 2);
            ASSERT_TRUE(accepted.transport->sendTransaction(tran, header)) << i;

            // The expected body is serialized afresh, without the cache. Using the header after
            // the send is sound because its sequence and sender were preset, so the transport had
            // nothing to fill in.
            const QByteArray body = WmUbjson::serialized(header) + WmUbjson::serialized(tran);
            zr_http::HttpHeaders partHeaders;
            zr_http::insertHeader(&partHeaders, "Content-Type", "application/ubjson");
            zr_http::insertHeader(&partHeaders, "Content-Length", QByteArray::number(body.size()));
            if (withHandler)
                zr_http::insertHeader(&partHeaders, "X-Hop-Mark", "on");
            expected += zr_http::multipartPart(WmTransactionTransport::TUNNEL_MULTIPART_BOUNDARY, partHeaders, body);
        }
        ASSERT_GT(expected.size(), 4 * WmTransactionTransport::kMaxSocketWriteBytes);
        const QByteArray written = accepted.readAll();
        ASSERT_EQ(expected.size(), written.size()) << "handler " << withHandler;
        // Sizes are compared first, and the contents as a plain bool, so that a failure doesn't
        // print two very long streams.
        EXPECT_TRUE(expected == written) << "handler " << withHandler;
    }
}

// A frame larger than the peer reads is not sent, to the byte, whichever way it would
// have been queued; the link stays up and the next transaction goes out.
TEST(TransportPeerEncoding, FrameAboveWhatThePeerReadsIsNotSent)
{
    WmUbjsonTransactionSerializer serializer;
    // The bound is static and applies to every transport in the process, so it is put back at the
    // end. The checks in between are EXPECTs, which don't leave the test early and skip that.
    const qint64 savedBound = WmTransactionTransport::maxTransactionBytes();
    WmTransaction<ApiResourceData> big(ApiCommand::saveResource);
    big.params.id = WmUuid::createUuid();
    big.params.name = QString(3000, QChar(u'x'));
    big.persistentInfo.dbID = WmUuid::createUuid();
    big.persistentInfo.sequence = 1;
    // The bound counts header plus transaction, not the delimiter and part headers around them. It
    // is inclusive: a frame of exactly this size goes out, and with a bound one byte lower it does
    // not.
    const qint64 frameBytes = WmUbjson::serialized(fixedHeader()).size() + WmUbjson::serialized(big).size();
    struct Case
    {
        const char* name;
        qint64 bound;
        bool sent;
    };
    const Case cases[] = {
        {"one byte short", frameBytes - 1, false},
        {"exactly the bound", frameBytes, true},
        {"well inside the bound", frameBytes + 4096, true},
    };
    for (const Case& c: cases)
    {
        WmTransactionTransport::setMaxTransactionBytes(c.bound);
        AcceptedTransport accepted(Wm::PeerType::server, Wm::SerializationFormat::ubjson);
        EXPECT_EQ(c.sent, accepted.transport->sendTransaction(big, fixedHeader())) << c.name;
        // Far smaller than the big record with its 3000-character name, so it fits under all three
        // bounds and shows that a refused frame neither blocks the queue nor leaves partial bytes
        // ahead of it.
        accepted.transport->sendTransaction(removeUser(), fixedHeader());
        const QByteArray small = expectedPart("application/ubjson", WmUbjson::serialized(fixedHeader()) + removeUserUbjson());
        const QByteArray bigPart =
            expectedPart("application/ubjson", WmUbjson::serialized(fixedHeader()) + WmUbjson::serialized(big));
        EXPECT_EQ(c.sent ? bigPart + small : small, accepted.readAll()) << c.name;
        EXPECT_EQ(WmTransactionTransport::ReadyForStreaming, accepted.transport->getState()) << c.name;
    }
    WmTransactionTransport::setMaxTransactionBytes(savedBound);
}

TEST(TransportPeerEncoding, Base64PartsCarryLengthPrefixedRecords)
{
    AcceptedTransport accepted(Wm::PeerType::server, Wm::SerializationFormat::ubjson, /*base64*/ true);
    accepted.transport->sendTransaction(removeUser(), fixedHeader());
    const QByteArray body = WmUbjson::serialized(fixedHeader()) + removeUserUbjson();
    // The length prefix is added first and the whole record then encoded, so the prefix is inside
    // the base64 text. The part's content type changes to application/text, although the record
    // still holds UBJSON.
    EXPECT_EQ(expectedPart("application/text", WmSizedData::encode(body).toBase64()), accepted.readAll());
}

TEST(TransportPeerEncoding, GzipPartsAreOneMemberEach)
{
    AcceptedTransport accepted(Wm::PeerType::server, Wm::SerializationFormat::ubjson, false, "gzip");
    accepted.transport->sendTransaction(removeUser(), fixedHeader());
    accepted.transport->sendTransaction(removeUser(), fixedHeader());
    const QByteArray compressed = accepted.readAll();
    QByteArray plain;
    // The output may arrive in several pieces, so they are appended. Two gzip members back to back
    // are a valid gzip stream, and the uncompressor must carry on past the end of the first.
    WmGzipUncompressor uncompressor([&plain](const QByteArray& piece) { plain += piece; return true; });
    ASSERT_TRUE(uncompressor.processData(compressed));
    const QByteArray onePart = expectedPart("application/ubjson", WmUbjson::serialized(fixedHeader()) + removeUserUbjson());
    // The whole part is compressed, delimiter and headers included, and the Content-Length inside
    // it counts the plain body.
    EXPECT_EQ(onePart + onePart, plain);
}

TEST(TransportPeerEncoding, UnsupportedFormatFallsBackToUbjsonAndStaysUp)
{
    AcceptedTransport accepted(Wm::PeerType::desktopClient, Wm::SerializationFormat::csv);
    accepted.transport->sendTransaction(removeUser(), fixedHeader());
    const QByteArray written = accepted.readAll();
    // Only the end of the stream is checked: the body must be UBJSON, while the part's headers are
    // left open for a peer that asked for csv.
    EXPECT_TRUE(written.endsWith(WmUbjson::serialized(fixedHeader()) + removeUserUbjson()));
    EXPECT_EQ(WmTransactionTransport::ReadyForStreaming, accepted.transport->getState());
}

} // namespace
