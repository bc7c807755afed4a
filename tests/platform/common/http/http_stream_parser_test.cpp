// The incremental request and response parsers fed as the connection processor and the
// clients feed them: bytes accumulate in a buffer, the parser takes what it can, the
// rest is fed again with the next bytes. Every message of a small corpus must parse to
// the same result whole, one byte at a time, and split anywhere in two.

#include "common/http/detail/http_stream_parser.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using zr_http::detail::ParseError;
using zr_http::detail::RequestStreamParser;
using zr_http::detail::ResponseStreamParser;

// Feeds the same message to a parser in different pieces and compares everything that can be
// observed afterwards. piecesOf() cuts the input, feedPieces() plays the reader's loop and
// collects an Outcome, and parseRequest() and parseResponse() set this up for their parser. The
// tests first check the Outcome of the undivided input against a table and then let
// expectSameInEveryFeeding() compare the other feedings with it. The first step is needed because
// the comparison alone would accept a parser that is wrong in the same way every time.
struct Outcome
{
    bool headerDone = false;
    bool done = false;
    ParseError error = ParseError::none;
    QByteArray startLine;
    zr_http::HttpHeaders headers;
    QByteArray body;
    QByteArray left;        // bytes after the message, not taken

    bool operator==(const Outcome& other) const
    {
        // The leftover bytes are compared as well, so a parser that reaches the same result but
        // stops at a different byte counts as different.
        return headerDone == other.headerDone && done == other.done && error == other.error
            && startLine == other.startLine && headers == other.headers && body == other.body
            && left == other.left;
    }
};

// Lets a failed comparison print readable values. It is in the namespace of Outcome so that the
// test framework can find it by argument type.
std::ostream& operator<<(std::ostream& out, const Outcome& outcome)
{
    return out << "header " << outcome.headerDone << " done " << outcome.done << " error " << int(outcome.error)
        << " [" << outcome.startLine.toStdString() << "] body [" << outcome.body.toStdString()
        << "] left [" << outcome.left.toStdString() << "]";
}

// Cut points in ascending order; the input is fed in the pieces between them.
std::vector<QByteArray> piecesOf(const QByteArray& input, const std::vector<int>& cuts)
{
    // There is one more piece than there are cuts: "hello" cut at 2 gives "he" and "llo", and an
    // empty list of cuts gives the whole input.
    std::vector<QByteArray> pieces;
    int from = 0;
    for (const int cut: cuts)
    {
        pieces.push_back(input.mid(from, cut - from));
        from = cut;
    }
    pieces.push_back(input.mid(from));
    return pieces;
}

// The feeding loop of a reader: the body is asked for once the header is there.
template<class Parser, class Start>
Outcome feedPieces(Parser& parser, const std::vector<QByteArray>& pieces, const std::function<void()>& atEnd,
    Start startLine)
{
    Outcome outcome;
    QByteArray buffer;
    bool bodyAsked = false;
    for (const QByteArray& piece: pieces)
    {
        buffer += piece;
        // Stops as soon as the message is complete, so the start of a pipelined request stays in
        // the buffer and is reported as left over.
        while (!buffer.isEmpty() && !parser.isDone() && parser.error() == ParseError::none)
        {
            const qint64 used = parser.feed(buffer.constData(), buffer.size());
            EXPECT_LE(used, buffer.size());
            buffer.remove(0, int(used));
            if (parser.isHeaderDone() && !bodyAsked)
            {
                bodyAsked = true;
                parser.continueBody();
                // Skips the check for zero bytes taken, because after continueBody() the parser
                // may go on with bytes already in the buffer.
                continue;
            }
            // Nothing taken means that the parser needs more input. The bytes stay in the buffer
            // and are offered again together with the next piece; without the break the loop would
            // never end.
            if (used == 0)
                break;
        }
    }
    if (atEnd)
        atEnd();
    outcome.headerDone = parser.isHeaderDone();
    outcome.done = parser.isDone();
    outcome.error = parser.error();
    outcome.left = buffer;
    // The start line and headers are read only from a complete header. For a malformed one they
    // stay empty, the same in every feeding.
    if (outcome.headerDone)
        startLine(&outcome);
    return outcome;
}

Outcome parseRequest(const QByteArray& input, const std::vector<int>& cuts)
{
    RequestStreamParser parser;
    parser.reset(64 * 1024, 1024 * 1024);
    Outcome outcome = feedPieces(parser, piecesOf(input, cuts), nullptr,
        [&parser](Outcome* result)
        {
            const zr_http::Request& request = parser.request();
            result->startLine = request.method + ' ' + request.requestTarget;
            result->headers = request.headers;
        });
    // The body is taken only from a finished request. In the row "trailer after data" the byte "z"
    // has already been sent, yet the expected body is empty.
    if (outcome.done)
        outcome.body = parser.request().body;
    return outcome;
}

struct ResponseCase
{
    QByteArray bytes;
    // Set for a response with neither a length nor chunks, whose body is complete only when the
    // connection closes.
    bool eofAtEnd;
};

Outcome parseResponse(const ResponseCase& input, const std::vector<int>& cuts)
{
    ResponseStreamParser parser;
    QByteArray body;
    // The response parser hands out body bytes as they arrive, in portions that depend on the
    // feeding. Joining them here makes the results comparable.
    parser.reset(64 * 1024, /*headRequest*/ false, [&body](const char* data, qint64 size) { body.append(data, int(size)); });
    const std::function<void()> eof = [&parser]() { parser.feedEof(); };
    // The null pointer becomes an empty function, which feedPieces() tests for and skips.
    Outcome outcome = feedPieces(parser, piecesOf(input.bytes, cuts), input.eofAtEnd ? eof : nullptr,
        [&parser](Outcome* result)
        {
            const zr_http::Response& response = parser.response();
            result->startLine = QByteArray::number(response.statusCode) + ' ' + response.reasonPhrase;
            result->headers = response.headers;
        });
    outcome.body = body;
    return outcome;
}

std::vector<int> everyByte(int size)
{
    std::vector<int> cuts;
    // Starts at 1 and stops before size, so that no piece is empty: a size of 4 gives the cuts 1,
    // 2 and 3 and four pieces of one byte.
    for (int i = 1; i < size; ++i)
        cuts.push_back(i);
    return cuts;
}

// Whole, byte by byte, and in two pieces at every point: one outcome.
template<class Parse, class Input>
void expectSameInEveryFeeding(Parse parse, const Input& input, int size, const Outcome& whole, const char* name)
{
    EXPECT_EQ(whole, parse(input, everyByte(size))) << name << " byte by byte";
    for (int cut = 1; cut < size; ++cut)
        EXPECT_EQ(whole, parse(input, {cut})) << name << " split at " << cut;
}

// A slow client's chunked request that has just sent the last-chunk line and the first
// byte of a trailer.
const QByteArray kTrailerStart("T F HTTP/1.1\r\nTransfer-Encoding:chunked\r\n\r\n0\r\nG");

TEST(HttpStreamParserTest, RequestsParseAlikeHoweverTheyArrive)
{
    struct Case
    {
        const char* name;
        QByteArray bytes;
        bool done;
        QByteArray body;
        QByteArray left;
    };
    // A zero chunk is left in the buffer until the trailer after it is complete, hence the
    // leftover "0\r\nG". In "trailer after data" the line end that closes the chunk "z" stays
    // behind too. The row "chunked" has an extension after the size 6, which must not become part
    // of the body.
    const Case cases[] = {
        {"get", "GET /ec2/getCameras?format=json HTTP/1.1\r\nHost: x\r\n\r\n", true, "", ""},
        {"length", "POST /ec2/saveCamera HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", true, "hello", ""},
        {"chunked", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=y\r\n world\r\n0\r\n\r\n",
            true, "hello world", ""},
        {"last chunk only", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", true, "", ""},
        {"trailer", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n",
            true, "abc", ""},
        {"last chunk then a trailer line that has not ended", kTrailerStart, false, "", "0\r\nG"},
        {"trailer after data", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n00;e=1\r\nT",
            false, "", "\r\n00;e=1\r\nT"},
        {"pipelined", "GET /one HTTP/1.1\r\n\r\nGET /two HTTP/1.1\r\n\r\n", true, "", "GET /two HTTP/1.1\r\n\r\n"},
        {"chunked then pipelined", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
            true, "ok", "GET /b HTTP/1.1\r\n\r\n"},
        {"http 1.0", "GET / HTTP/1.0\r\n\r\n", true, "", ""},
    };
    for (const Case& item: cases)
    {
        const Outcome whole = parseRequest(item.bytes, {});
        EXPECT_EQ(ParseError::none, whole.error) << item.name;
        EXPECT_EQ(item.done, whole.done) << item.name;
        EXPECT_EQ(item.body, whole.body) << item.name;
        EXPECT_EQ(item.left, whole.left) << item.name;
        expectSameInEveryFeeding(parseRequest, item.bytes, item.bytes.size(), whole, item.name);
    }

    // Malformed requests fail alike too.
    for (const QByteArray& bytes: {QByteArray("GET / HTTP/1.1\r\nBad Header\r\n\r\n"),
        QByteArray("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n")})
    {
        const Outcome whole = parseRequest(bytes, {});
        EXPECT_EQ(ParseError::malformed, whole.error) << bytes.toStdString();
        // An error has to appear at the same byte in every feeding, because the untaken rest is
        // part of the comparison.
        expectSameInEveryFeeding(parseRequest, bytes, bytes.size(), whole, bytes.constData());
    }
}

TEST(HttpStreamParserTest, ResponsesParseAlikeHoweverTheyArrive)
{
    struct Case
    {
        const char* name;
        ResponseCase input;
        bool done;
        QByteArray body;
    };
    // The interim response is complete with its header alone. The row "until close" becomes
    // complete only through feedEof(), which is why its flag is set.
    const Case cases[] = {
        {"length", {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", false}, true, "abc"},
        {"chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n1\r\ne\r\n0\r\n\r\n", false},
            true, "abcde"},
        {"chunked with trailer", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nA: b\r\n\r\n", false}, true, ""},
        {"until close", {"HTTP/1.1 200 OK\r\n\r\nstream", true}, true, "stream"},
        {"interim", {"HTTP/1.1 100 Continue\r\n\r\n", false}, true, ""},
    };
    for (const Case& item: cases)
    {
        const Outcome whole = parseResponse(item.input, {});
        EXPECT_EQ(ParseError::none, whole.error) << item.name;
        EXPECT_EQ(item.done, whole.done) << item.name;
        EXPECT_EQ(item.body, whole.body) << item.name;
        expectSameInEveryFeeding(parseResponse, item.input, item.input.bytes.size(), whole, item.name);
    }
}

TEST(HttpStreamParserTest, EndOfStreamBeforeAnyByteIsNoResponse)
{
    ResponseStreamParser parser;
    parser.reset(64 * 1024, false, nullptr);
    // The end of the stream completes a response only once there is a header. Here not a byte has
    // arrived, so the result must be an error and not an empty success.
    parser.feedEof();
    EXPECT_FALSE(parser.isDone());
    EXPECT_EQ(ParseError::malformed, parser.error());
}

} // namespace
