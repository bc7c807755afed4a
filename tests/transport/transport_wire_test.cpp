// The transport's arbitration table, state rules, mobile filter and the stream stages fed
// at every byte boundary, truncated and oversized.
#include "transport/transaction_stream_parser.h"
#include "transport/transaction_transport.h"

#include "common/byte_stream/gzip_stream.h"
#include "common/byte_stream/sized_data_decoder.h"
#include "common/http/multipart_content_parser.h"
#include "common/identity/wm_common_module.h"

#include <gtest/gtest.h>

using namespace ec2;

namespace {

// The leading hex digits 1, 8 and f put kLow below kLocal and kHigh above it. The arbitration
// tests depend on that order, so a changed id must keep its place.
const WmUuid kLow = WmUuid::fromString(QStringLiteral("{10000000-0000-0000-0000-000000000001}"));
const WmUuid kLocal = WmUuid::fromString(QStringLiteral("{80000000-0000-0000-0000-000000000000}"));
const WmUuid kHigh = WmUuid::fromString(QStringLiteral("{f0000000-0000-0000-0000-000000000001}"));

// The arbitration table is reached through static functions and outlives any one transport, so a
// test that leaves an entry behind would change the answers the next test gets. The fixture pins
// the local id before a test and empties the table for its three ids afterwards.
class ArbitrationTest: public ::testing::Test
{
protected:
    // The acquire calls take just the remote id; the local id it is weighed against has to come
    // from the common module, hence kLocal is set there.
    void SetUp() override { WmCommonModule::instance()->setModuleGUID(kLocal); }
    void TearDown() override
    {
        // Cancelling a direction that holds no entry changes nothing, so both directions and the
        // connected slot can be cleared here without knowing how far the test got, even after a
        // failed ASSERT.
        for (const WmUuid& id: {kLow, kLocal, kHigh})
        {
            WmTransactionTransport::connectingCanceled(id, true);
            WmTransactionTransport::connectingCanceled(id, false);
            WmTransactionTransport::connectDone(id);
        }
    }
};

TEST_F(ArbitrationTest, SameDirectionTwiceIsRefusedUntilCanceled)
{
    // Both passes use kHigh, so each must end with its cancel: an originating flag left from the
    // first pass would refuse the accepting one in the second, since kHigh is above the local id.
    for (const bool originating: {true, false})
    {
        EXPECT_TRUE(WmTransactionTransport::tryAcquireConnecting(kHigh, originating));
        EXPECT_FALSE(WmTransactionTransport::tryAcquireConnecting(kHigh, originating));
        WmTransactionTransport::connectingCanceled(kHigh, originating);
        EXPECT_TRUE(WmTransactionTransport::tryAcquireConnecting(kHigh, originating));
        WmTransactionTransport::connectingCanceled(kHigh, originating);
    }
}

TEST_F(ArbitrationTest, OtherDirectionRefusedOnlyWhenRemoteIdIsAbove)
{
    struct Case
    {
        WmUuid remote;
        bool expected; // may the accepting side start while an originating connect runs
    };
    // The remote ids lie above, below and exactly at the local id. Equality counts as "not above",
    // so kLocal is granted like kLow.
    for (const Case& c: {Case{kHigh, false}, Case{kLow, true}, Case{kLocal, true}})
    {
        ASSERT_TRUE(WmTransactionTransport::tryAcquireConnecting(c.remote, true));
        EXPECT_EQ(c.expected, WmTransactionTransport::tryAcquireConnecting(c.remote, false)) << c.remote.toString().toStdString();
        // The connected slot follows the same rule while the originating flag is still set: for
        // kHigh both accepting calls are refused, for kLow both are granted.
        EXPECT_EQ(c.expected, WmTransactionTransport::tryAcquireConnected(c.remote, false)) << c.remote.toString().toStdString();
        // What is held now depends on the case: for kHigh just the originating flag, for kLow also
        // the connected slot. Releasing everything covers both outcomes.
        WmTransactionTransport::connectingCanceled(c.remote, true);
        WmTransactionTransport::connectingCanceled(c.remote, false);
        WmTransactionTransport::connectDone(c.remote);
    }
}

TEST_F(ArbitrationTest, ConnectedSlotRefusesBothDirectionsUntilDone)
{
    // kLow is below the local id, so the id comparison would not refuse it. The refusals further
    // down can therefore be put down to the taken slot alone.
    ASSERT_TRUE(WmTransactionTransport::tryAcquireConnecting(kLow, false));
    ASSERT_TRUE(WmTransactionTransport::tryAcquireConnected(kLow, false));
    EXPECT_FALSE(WmTransactionTransport::isConnectingFlagSet(kLow, false)); // the grant clears the own flag
    EXPECT_FALSE(WmTransactionTransport::tryAcquireConnected(kLow, true));
    EXPECT_FALSE(WmTransactionTransport::tryAcquireConnected(kLow, false));
    EXPECT_FALSE(WmTransactionTransport::tryAcquireConnecting(kLow, true));
    WmTransactionTransport::connectDone(kLow);
    // The originating side gets the slot without a connecting flag of its own, which shows that
    // connectDone freed it for either direction.
    EXPECT_TRUE(WmTransactionTransport::tryAcquireConnected(kLow, true));
}

TEST_F(ArbitrationTest, CancelWithoutEntryChangesNothingAndLastFlagRemovesEntry)
{
    // A cancel for an id without an entry must not create one or set a flag.
    WmTransactionTransport::connectingCanceled(kHigh, true);
    EXPECT_FALSE(WmTransactionTransport::isConnectingFlagSet(kHigh, true));
    ASSERT_TRUE(WmTransactionTransport::tryAcquireConnecting(kLow, true));
    ASSERT_TRUE(WmTransactionTransport::tryAcquireConnecting(kLow, false));
    // The two directions are separate flags in one entry: dropping the originating one leaves the
    // accepting one set, and the second cancel takes away the last.
    WmTransactionTransport::connectingCanceled(kLow, true);
    EXPECT_TRUE(WmTransactionTransport::isConnectingFlagSet(kLow, false));
    WmTransactionTransport::connectingCanceled(kLow, false);
    EXPECT_FALSE(WmTransactionTransport::isConnectingFlagSet(kLow, false));
    EXPECT_TRUE(WmTransactionTransport::tryAcquireConnecting(kLow, false));
}

TEST_F(ArbitrationTest, DestroyingAnAcceptedTransportGivesTheSlotBack)
{
    // The slot is acquired by hand before the transport exists, as an acceptor would do it; the
    // transport then takes over the duty to give it back.
    ASSERT_TRUE(WmTransactionTransport::tryAcquireConnected(kHigh, false));
    bool callbackRan = false;
    {
        // The inner scope ends the transport's life before the checks below. Its destructor both
        // runs the callback and releases the slot of the remote peer's id, here kHigh, although
        // the transport has no socket.
        WmTransactionTransport transport(WmUuid::createUuid(), ApiPeerData(kLocal, WmUuid::createUuid(), Wm::PeerType::server),
            ApiPeerData(kHigh, WmUuid(), Wm::PeerType::server), nullptr, ConnectionType::incoming, zr_http::Request(), {});
        transport.setBeforeDestroyCallback([&callbackRan]() { callbackRan = true; });
        EXPECT_TRUE(WmTransactionTransport::isConnectedSlotTaken(kHigh));
    }
    EXPECT_TRUE(callbackRan);
    EXPECT_FALSE(WmTransactionTransport::isConnectedSlotTaken(kHigh));
}

TEST(TransportState, TransitionRules)
{
    WmTransactionTransport transport(ApiPeerData(kLocal, WmUuid::createUuid(), Wm::PeerType::server));
    std::vector<WmTransactionTransport::State> signalled;
    // The lambda is connected without a receiver object, so it runs directly inside setState and
    // the list is complete as soon as each call returns.
    QObject::connect(&transport, &WmTransactionTransport::stateChanged,
        [&signalled](WmTransactionTransport::State state) { signalled.push_back(state); });

    // Six calls give three signals: ConnectingStage1, Error and Closed. The repeated state and the
    // two forbidden moves must leave the state alone and also stay silent. Closed is the one move
    // out of Error made here that is accepted.
    transport.setState(WmTransactionTransport::ConnectingStage1);
    transport.setState(WmTransactionTransport::ConnectingStage1); // same state: no signal
    transport.setState(WmTransactionTransport::Error);
    transport.setState(WmTransactionTransport::Connected);        // ignored in Error
    EXPECT_EQ(WmTransactionTransport::Error, transport.getState());
    transport.setState(WmTransactionTransport::Closed);
    transport.setState(WmTransactionTransport::ReadyForStreaming); // Closed is final
    EXPECT_EQ(WmTransactionTransport::Closed, transport.getState());
    EXPECT_EQ((std::vector<WmTransactionTransport::State>{WmTransactionTransport::ConnectingStage1,
        WmTransactionTransport::Error, WmTransactionTransport::Closed}), signalled);
}

TEST(TransportState, Names)
{
    EXPECT_EQ(QStringLiteral("ConnectingStage1"), WmTransactionTransport::toString(WmTransactionTransport::ConnectingStage1));
    EXPECT_EQ(QStringLiteral("ReadyForStreaming"), WmTransactionTransport::toString(WmTransactionTransport::ReadyForStreaming));
    // Values outside the enumeration must still give a printable name, for states and for
    // connection types alike.
    EXPECT_EQ(QStringLiteral("unknown"), WmTransactionTransport::toString(WmTransactionTransport::State(8)));
    EXPECT_EQ(QByteArray("none"), ConnectionType::toString(ConnectionType::Type(7)));
    EXPECT_EQ(QByteArray("outgoing"), ConnectionType::toString(ConnectionType::outgoing));
    // The comparison is case-sensitive: "Incoming" with a capital is not recognized and falls back
    // to none instead of matching incoming.
    EXPECT_EQ(ConnectionType::none, ConnectionType::fromString("Incoming"));
    EXPECT_EQ(ConnectionType::bidirectional, ConnectionType::fromString("bidirectional"));
}

TEST(TransportGates, MobileFilterAndRemoteAddress)
{
    // Each pair is a command's number and whether the filter withholds it from a mobile client.
    // The order of the pairs has no meaning; the number is printed when one fails.
    const std::pair<int, bool> cases[] = {{203, true}, {204, false}, {209, true}, {303, false}, {0, true}, {9004, true},
        {206, true}, {301, false}, {502, false}, {311, true}, {404, true}, {407, true}, {210, true}, {212, true}, {6, true},
        {304, false}, {313, false}, {411, false}, {500, false}, {600, false}};
    for (const auto& [command, skipped]: cases)
        EXPECT_EQ(skipped, WmTransactionTransport::skipTransactionForMobileClient(ApiCommand::Value(command))) << command;

    // With a null socket there is no peer address to report, so remoteAddr must come back empty
    // rather than touch the socket.
    WmTransactionTransport accepted(WmUuid::createUuid(), ApiPeerData(kLocal, WmUuid(), Wm::PeerType::server),
        ApiPeerData(kHigh, WmUuid(), Wm::PeerType::desktopClient), nullptr, ConnectionType::incoming, {}, {});
    EXPECT_TRUE(accepted.remoteAddr().isEmpty());
    EXPECT_TRUE(accepted.isIncoming());
    EXPECT_FALSE(accepted.isReadyToSend(ApiCommand::tranSyncRequest)); // not streaming yet
    // This test has no fixture to tidy up after it, so kHigh's slot is released here for the tests
    // that share the table.
    WmTransactionTransport::connectDone(kHigh);
}

// ---------------------------------------------------------------------------------------
// Stream stages

struct Collected
{
    // One entry for each delivered body, not for each part: a base64 part with three records adds
    // three entries, and a keep-alive adds an empty one.
    std::vector<QByteArray> bodies;
    std::vector<QByteArray> partHeaders; // a header of each part, "X-Tag"
};

// The callbacks keep the raw pointer, so the Collected must outlive the parser; the tests declare
// it first for that reason. The body callback returns true to let parsing go on. maxBytes bounds a
// body or a record, not the whole stream.
std::unique_ptr<WmTransactionStreamParser> makeParser(Collected* out, qint64 maxBytes, bool base64, bool gzip)
{
    auto parser = std::make_unique<WmTransactionStreamParser>(maxBytes,
        [out](const zr_http::HttpHeaders& headers) { out->partHeaders.push_back(zr_http::getHeaderValue(headers, "X-Tag")); },
        [out](const QByteArray& body) { out->bodies.push_back(body); return true; });
    // The content type has to be set before any data is fed, and the parser must accept the
    // tunnel's own type.
    EXPECT_TRUE(parser->setContentType(WmTransactionTransport::TUNNEL_CONTENT_TYPE));
    parser->setGzip(gzip);
    parser->setBase64(base64);
    return parser;
}

// Frames a body as one multipart part. Content-Length counts the bytes as passed in, so a base64
// body must be encoded before the call. An empty body gives a keep-alive part with length 0.
QByteArray part(const QByteArray& body, const QByteArray& tag = QByteArray())
{
    zr_http::HttpHeaders headers;
    zr_http::insertHeader(&headers, "Content-Length", QByteArray::number(body.size()));
    zr_http::insertHeader(&headers, "Content-Type", "application/text");
    if (!tag.isEmpty())
        zr_http::insertHeader(&headers, "X-Tag", tag);
    return zr_http::multipartPart(WmTransactionTransport::TUNNEL_MULTIPART_BOUNDARY, headers, body);
}

// The records are joined first and encoded once, so base64 padding can appear just at the end of
// the part. With 4-byte length prefixes, "a", "bb" and "ccc" make 5 + 6 + 7 = 18 bytes, or 24
// characters.
QByteArray base64Records(const std::vector<QByteArray>& records)
{
    QByteArray merged;
    for (const QByteArray& record: records)
        merged += WmSizedData::encode(record);
    return merged.toBase64();
}

// One stream: a plain part, a keep-alive, a part of three records, a tagged part.
TEST(TransactionStreamParser, EveryByteBoundaryGivesTheSameBodies)
{
    // Four parts give six bodies: the keep-alive arrives as an empty body even in base64 mode, and
    // the third part's records arrive one by one in order.
    const std::vector<QByteArray> expected = {"first", "", "a", "bb", "ccc", "last"};
    struct Mode
    {
        bool base64;
        bool gzip;
    };
    for (const Mode mode: {Mode{true, false}, Mode{true, true}})
    {
        QByteArray stream;
        stream += part(base64Records({"first"}), "one");
        stream += part(QByteArray());
        stream += part(base64Records({"a", "bb", "ccc"}));
        stream += part(base64Records({"last"}), "four");
        if (mode.gzip)
        {
            // One gzip member per part, as the writer compresses them.
            stream = WmGzip::compress(part(base64Records({"first"}), "one")) + WmGzip::compress(part(QByteArray()))
                + WmGzip::compress(part(base64Records({"a", "bb", "ccc"})))
                + WmGzip::compress(part(base64Records({"last"}), "four"));
        }
        // The loop includes both ends, where one of the two reads is empty; an empty read must
        // succeed and change nothing. In gzip mode some splits fall exactly between two members,
        // so the next member must start cleanly on a new read.
        for (int split = 0; split <= stream.size(); ++split)
        {
            Collected out;
            auto parser = makeParser(&out, 1024, mode.base64, mode.gzip);
            ASSERT_TRUE(parser->processData(stream.left(split))) << split;
            ASSERT_TRUE(parser->processData(stream.mid(split))) << split;
            EXPECT_EQ(expected, out.bodies) << "split " << split << " gzip " << mode.gzip;
            // The header callback runs once per part, also for the keep-alive, and just once for
            // the part with three records. Parts without "X-Tag" record an empty value.
            EXPECT_EQ((std::vector<QByteArray>{"one", "", "", "four"}), out.partHeaders) << split;
        }
        // Byte by byte.
        Collected out;
        // A parser fed single bytes has to carry its state across every call, including within a
        // delimiter, a header line, a base64 group and a gzip header.
        auto parser = makeParser(&out, 1024, mode.base64, mode.gzip);
        for (int i = 0; i < stream.size(); ++i)
            ASSERT_TRUE(parser->processData(stream.mid(i, 1)));
        EXPECT_EQ(expected, out.bodies);
    }
}

// The closing delimiter ends the stream: the parts before it arrive, nothing after it
// does (not even a well-formed part), and the end shows whatever the reads' boundaries.
TEST(TransactionStreamParser, ClosingDelimiterEndsTheStream)
{
    const QByteArray closing = "\r\n--ec2boundary--\r\n";
    for (const bool gzip: {false, true})
    {
        const QByteArray before = part(base64Records({"before"}));
        // The closing delimiter and the part after it share one gzip member, so the parser must
        // also stop in the middle of one block of decompressed output.
        const QByteArray after = closing + part(base64Records({"after"}));
        const QByteArray stream = gzip ? WmGzip::compress(before) + WmGzip::compress(after) : before + after;
        for (int split = 0; split <= stream.size(); ++split)
        {
            Collected out;
            auto parser = makeParser(&out, 1024, /*base64*/ true, gzip);
            // Bytes after the end are ignored, not refused: both reads return true even when the
            // second lies wholly behind the closing delimiter.
            ASSERT_TRUE(parser->processData(stream.left(split))) << split;
            ASSERT_TRUE(parser->processData(stream.mid(split))) << split;
            EXPECT_TRUE(parser->isEof()) << split << " gzip " << gzip;
            EXPECT_EQ(std::vector<QByteArray>{"before"}, out.bodies) << split << " gzip " << gzip;
        }
    }
    // A live stream, however long, has not ended; a delimiter cut short has not either.
    Collected out;
    auto parser = makeParser(&out, 1024, false, false);
    // The stream ends one dash short of "--ec2boundary--". It could still become the closing
    // delimiter, so the parser waits: no end, no failure, and the two whole parts are already
    // delivered.
    ASSERT_TRUE(parser->processData(part("one") + part(QByteArray()) + "\r\n--ec2boundary-"));
    EXPECT_FALSE(parser->isEof());
    EXPECT_EQ((std::vector<QByteArray>{"one", ""}), out.bodies);
}

TEST(TransactionStreamParser, TruncatedStreamDeliversOnlyWholeParts)
{
    const QByteArray stream = part("alpha") + part("beta");
    // The full length is left out, so "beta" always lacks at least its last byte and must not show
    // up.
    for (int length = 0; length < stream.size(); ++length)
    {
        Collected out;
        auto parser = makeParser(&out, 1024, false, false);
        ASSERT_TRUE(parser->processData(stream.left(length)));
        // A body is delivered as soon as Content-Length bytes have arrived, without waiting for
        // the next delimiter. The first part therefore counts from exactly its own size on.
        const size_t whole = length >= part("alpha").size() ? 1 : 0;
        EXPECT_EQ(whole, out.bodies.size()) << length;
    }
}

TEST(TransactionStreamParser, MalformedAndOversizedInputIsRefused)
{
    struct Case
    {
        const char* name;
        QByteArray stream;
        bool base64;
    };
    // The padding contains no line end, so the parser has to give up by the size of the header
    // block; otherwise it would buffer for as long as data came.
    QByteArray hugeHeader = "\r\n--ec2boundary\r\nX-Pad: " + QByteArray(70 * 1024, 'x');
    // The limit is 1024. In the length prefix case the part itself is just 8 characters long, so
    // the refusal must come from the prefix: bytes 00 10 00 00 exceed 1024 in either byte order.
    const Case cases[] = {
        {"body above the limit", part(QByteArray(2000, 'x')), false},
        {"length prefix above the limit", part(QByteArray::fromHex("00100000").toBase64()), true},
        {"not base64", part("@@@@"), true},
        {"no Content-Length", "\r\n--ec2boundary\r\nContent-Type: application/text\r\n\r\nabc", false},
        {"negative length", "\r\n--ec2boundary\r\nContent-Length: -1\r\n\r\n", false},
        {"wrong boundary", "\r\n--otherboundary\r\nContent-Length: 0\r\n\r\n", false},
        {"header block without end", hugeHeader, false},
        {"header line without colon", "\r\n--ec2boundary\r\nnonsense\r\n\r\n", false},
    };
    for (const Case& c: cases)
    {
        Collected out;
        auto parser = makeParser(&out, 1024, c.base64, false);
        EXPECT_FALSE(parser->processData(c.stream)) << c.name;
        // A failure is permanent, because after a framing error the parser no longer knows where a
        // part begins. Picking up again at "after" could take payload for framing.
        EXPECT_FALSE(parser->processData(part("after"))) << c.name << ": the parser stays failed";
        EXPECT_TRUE(out.bodies.empty()) << c.name;
    }
    // A gzip stream that is not gzip.
    Collected out;
    auto parser = makeParser(&out, 1024, false, true);
    EXPECT_FALSE(parser->processData(QByteArray("definitely not gzip data")));
}

// Parts in the writer's own form (the length, then the type of the part before) are read
// by a shorter path: every part, whatever comes before it and wherever the reads split
// the stream, gives the headers and body that a parser reading it alone gives.
TEST(TransactionStreamParser, WritersFormGivesTheSameHeadersAsAnyOtherForm)
{
    // Writes the header lines exactly as given, without the header serializer, so odd case, spaces
    // and leading zeros reach the parser. Each line must bring its own line end; the lambda adds
    // the blank line.
    const auto raw = [](const QByteArray& headerLines, const QByteArray& body) -> QByteArray
        { return "\r\n--ec2boundary\r\n" + headerLines + "\r\n" + body; };
    // The order matters, since the shorter path compares a part with the one before it.
    // "application/jsonx" has the previous type as its prefix, "007" is a length of 7 for
    // "leading", and the parts after "t1" and "t2" must not inherit the tag.
    const std::vector<QByteArray> parts = {
        part("first"),
        part("second"),
        part(""),
        part("tagged", "t1"),
        part("after the tag"),
        raw("Content-Length: 4\r\nContent-Type: application/json\r\n", "json"),
        raw("Content-Length: 5\r\nContent-Type: application/json\r\n", "json2"),
        raw("Content-Length: 007\r\nContent-Type: application/json\r\n", "leading"),
        raw("content-length: 5\r\ncontent-type: application/json\r\n", "lower"),
        raw("Content-Length:  6 \r\nContent-Type: application/json \r\n", "spaced"),
        raw("Content-Length: 4\r\nContent-Type: application/jsonx\r\n", "more"),
        raw("Content-Length: 4\r\nContent-Type: application/json\r\nX-Tag: t2\r\n", "last"),
        raw("Content-Length: 3\r\nContent-Type: application/json\r\n", "end"),
    };
    struct Seen
    {
        // The whole map is kept rather than one header, so a value left over from an earlier part,
        // or one lost, makes the comparison fail.
        std::vector<QByteArray> headers; // each part's whole header map, serialized
        std::vector<QByteArray> bodies;
    };
    const auto makeRecorder = [](Seen* seen)
        {
            auto parser = std::make_unique<WmTransactionStreamParser>(1024,
                [seen](const zr_http::HttpHeaders& headers) { seen->headers.push_back(zr_http::serializeHeaders(headers)); },
                [seen](const QByteArray& body) { seen->bodies.push_back(body); return true; });
            EXPECT_TRUE(parser->setContentType(WmTransactionTransport::TUNNEL_CONTENT_TYPE));
            return parser;
        };
    // The reference result: each part goes to a new parser that has seen no earlier part and so
    // has no previous type to match against.
    Seen alone;
    QByteArray stream;
    for (const QByteArray& one: parts)
    {
        ASSERT_TRUE(makeRecorder(&alone)->processData(one)) << one.constData();
        stream += one;
    }
    // Checks the reference itself: each of the 13 parts must have given a body, or the comparisons
    // below would pass on equally incomplete lists.
    ASSERT_EQ(parts.size(), alone.bodies.size());
    for (int split = 0; split <= stream.size(); ++split)
    {
        Seen together;
        auto parser = makeRecorder(&together);
        ASSERT_TRUE(parser->processData(stream.left(split))) << split;
        ASSERT_TRUE(parser->processData(stream.mid(split))) << split;
        EXPECT_EQ(alone.headers, together.headers) << split;
        EXPECT_EQ(alone.bodies, together.bodies) << split;
    }
    Seen byteByByte;
    auto parser = makeRecorder(&byteByByte);
    for (int i = 0; i < stream.size(); ++i)
        ASSERT_TRUE(parser->processData(stream.mid(i, 1))) << i;
    EXPECT_EQ(alone.headers, byteByByte.headers);
    EXPECT_EQ(alone.bodies, byteByByte.bodies);
}

// The bounds hold on the shorter path too: after parts of the writer's form, a part of
// the same form that is too long, or whose length has too many digits, ends the stream.
TEST(TransactionStreamParser, WritersFormKeepsTheBounds)
{
    // 1000000000000000000 still fits a signed 64-bit integer, while the 30-digit number does not.
    // Both must be refused, so a length that wraps round cannot pass for a small one.
    const std::pair<const char*, QByteArray> cases[] = {
        {"length above the limit", "\r\n--ec2boundary\r\nContent-Length: 2000\r\nContent-Type: application/text\r\n\r\n"},
        {"length of 19 digits", "\r\n--ec2boundary\r\nContent-Length: 1000000000000000000\r\nContent-Type: application/text\r\n\r\n"},
        {"length of 30 digits", "\r\n--ec2boundary\r\nContent-Length: 999999999999999999999999999999\r\nContent-Type: application/text\r\n\r\n"},
        {"no length", "\r\n--ec2boundary\r\nContent-Type: application/text\r\n\r\n"},
        {"sign", "\r\n--ec2boundary\r\nContent-Length: -1\r\nContent-Type: application/text\r\n\r\n"},
    };
    for (const auto& [name, bad]: cases)
    {
        Collected out;
        auto parser = makeParser(&out, 1024, false, false);
        // Two good parts come first so that the parser has a previous part in the writer's form
        // when the bad one arrives. Their bodies stay delivered; the refusal affects the bad part
        // and what follows it.
        ASSERT_TRUE(parser->processData(part("one") + part("two"))) << name;
        EXPECT_FALSE(parser->processData(bad + part("after"))) << name;
        EXPECT_EQ((std::vector<QByteArray>{"one", "two"}), out.bodies) << name;
    }
}

TEST(TransactionStreamParser, GzipBombIsStoppedByTheBound)
{
    // 8 MiB of zeros in one part compress to a few KiB; the parser refuses it long before.
    const QByteArray bomb = WmGzip::compress(part(QByteArray(8 * 1024 * 1024, '\0')));
    // The compressed input must itself be below the 64 KiB limit. Otherwise a check of the input's
    // size could refuse it and the bound on decompressed data would go untested.
    ASSERT_LT(bomb.size(), 64 * 1024);
    Collected out;
    auto parser = makeParser(&out, 64 * 1024, false, true);
    // The part announces 8388608 bytes against a limit of 65536, so it can be refused from its
    // header, before its body is collected.
    EXPECT_FALSE(parser->processData(bomb));
    EXPECT_TRUE(out.bodies.empty());
}

TEST(SizedDataDecoder, EveryBoundaryAndTruncation)
{
    // With 4-byte prefixes the records take 7 + 4 + 9 = 20 bytes. That is more than the decoder's
    // limit of 16, which shows that the limit applies to a record and not to the sum.
    const QByteArray stream = WmSizedData::encode("one") + WmSizedData::encode("") + WmSizedData::encode("three");
    for (int split = 0; split <= stream.size(); ++split)
    {
        std::vector<QByteArray> records;
        WmSizedDataDecoder decoder(16, [&records](const QByteArray& r) { records.push_back(r); return true; });
        ASSERT_TRUE(decoder.processData(stream.left(split)));
        const size_t early = records.size();
        ASSERT_TRUE(decoder.processData(stream.mid(split)));
        EXPECT_EQ((std::vector<QByteArray>{"one", "", "three"}), records) << split;
        EXPECT_LE(early, 3u);
        EXPECT_EQ(0, decoder.pendingBytes());
    }
    // A record whose prefix promises more waits for the next call.
    std::vector<QByteArray> records;
    WmSizedDataDecoder decoder(16, [&records](const QByteArray& r) { records.push_back(r); return true; });
    // Six bytes are the 4-byte prefix and "ab". The pending count includes the prefix, so it is 6
    // and not 2, and the remaining "cdef" completes the record.
    ASSERT_TRUE(decoder.processData(WmSizedData::encode("abcdef").left(6)));
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(6, decoder.pendingBytes());
    ASSERT_TRUE(decoder.processData("cdef"));
    EXPECT_EQ((std::vector<QByteArray>{"abcdef"}), records);
}

TEST(SizedDataDecoder, OversizedPrefixIsRefusedBeforeBuffering)
{
    std::vector<QByteArray> records;
    WmSizedDataDecoder decoder(16, [&records](const QByteArray& r) { records.push_back(r); return true; });
    // The four bytes are a whole prefix with no payload. The decoder must refuse on the announced
    // length alone, and it then refuses the well-formed record that follows as well.
    EXPECT_FALSE(decoder.processData(QByteArray::fromHex("FFFFFFFF")));
    EXPECT_FALSE(decoder.processData(WmSizedData::encode("ok")));
    EXPECT_TRUE(records.empty());
}

TEST(Base64Strict, RefusesNonAlphabet)
{
    QByteArray out;
    EXPECT_TRUE(decodeBase64Strict("aGVsbG8=", &out));
    EXPECT_EQ(QByteArray("hello"), out);
    // Qt's plain fromBase64 skips characters outside the alphabet by default, which would hide
    // damaged data. The strict version must fail on a space in the middle and on anything behind
    // the padding.
    EXPECT_FALSE(decodeBase64Strict("aGVs bG8=", &out));
    EXPECT_FALSE(decodeBase64Strict("aGVsbG8=!", &out));
}

} // namespace

namespace {

// Builds a whole POST request with a matching Content-Length. extraHeader is inserted as it stands
// between two header lines, so it must be empty or end with its own line break.
QByteArray request(const QByteArray& body, const QByteArray& extraHeader = {})
{
    return "POST /ec2/events HTTP/1.1\r\nContent-Type: application/ubjson\r\n" + extraHeader
        + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// The parser's callbacks capture this, so an object must stay where it was made: a copy would go
// on writing into the original. The vectors are declared before the parser so that they exist
// before it and are destroyed after it.
struct RequestReading
{
    std::vector<QByteArray> bodies;
    std::vector<QByteArray> timeHeaders;
    WmTransactionRequestStreamParser parser{1024,
        [this](const zr_http::HttpHeaders& headers) { timeHeaders.push_back(zr_http::getHeaderValue(headers, "X-Time")); },
        [this](const QByteArray& body) { bodies.push_back(body); return true; }};
};

} // namespace

TEST(TransactionRequestStreamParser, EveryByteBoundaryGivesTheSameRequests)
{
    // The last request has no Content-Length; its chunks of 3 and 1 bytes, "fou" and "r", must be
    // joined into the single body "four" once the zero chunk arrives.
    const QByteArray stream = request("first") + request(QByteArray()) + request("third", "X-Time: 3\r\n")
        + "POST /ec2/events HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nfou\r\n1\r\nr\r\n0\r\n\r\n";
    const std::vector<QByteArray> expected{"first", QByteArray(), "third", "four"};
    for (int cut = 0; cut <= stream.size(); ++cut)
    {
        RequestReading reading;
        ASSERT_TRUE(reading.parser.processData(stream.left(cut))) << cut;
        ASSERT_TRUE(reading.parser.processData(stream.mid(cut))) << cut;
        EXPECT_EQ(expected, reading.bodies) << cut;
        EXPECT_EQ(4, reading.parser.requestCount());
        // The header callback runs for each request, with an empty value where "X-Time" is absent,
        // so the third request's value is at index 2.
        EXPECT_EQ(QByteArray("3"), reading.timeHeaders[2]);
    }
    RequestReading truncated;
    // "third" first occurs in the third request's body, so the cut leaves that body with 2 of its
    // 5 bytes. The read succeeds, but the unfinished request is held back.
    ASSERT_TRUE(truncated.parser.processData(stream.left(stream.indexOf("third") + 2)));
    EXPECT_EQ((std::vector<QByteArray>{"first", QByteArray()}), truncated.bodies) << "only whole requests";
}

TEST(TransactionRequestStreamParser, MalformedAndOversizedInputIsRefused)
{
    // The maximum is 1024. The announced length must be refused with no body byte sent, and the
    // chunk size 401 is hexadecimal for 1025, one byte too many. The endless head has no line end
    // after its padding, so its size has to stop it.
    const struct
    {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"not HTTP", "GARBAGE\r\n\r\n"},
        {"a response", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
        {"body above the maximum", request(QByteArray(1025, 'x'))},
        {"announced length above the maximum", "POST / HTTP/1.1\r\nContent-Length: 999999999\r\n\r\n"},
        {"chunks above the maximum", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n401\r\n" + QByteArray(1025, 'x')},
        {"endless head", "POST / HTTP/1.1\r\nX-Pad: " + QByteArray(70000, 'p')},
    };
    for (const auto& item: cases)
    {
        RequestReading reading;
        EXPECT_FALSE(reading.parser.processData(item.bytes)) << item.name;
        // After a refusal even a correct request is turned down, since the position of the next
        // request in the stream is no longer known.
        EXPECT_FALSE(reading.parser.processData(request("late"))) << item.name << ": done after a refusal";
        EXPECT_TRUE(reading.bodies.empty()) << item.name;
    }
}
