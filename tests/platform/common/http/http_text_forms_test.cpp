// Text forms of the HTTP layer: content types, lexical forms, the JSON REST result, the
// JSON indenter, URLs in logs, Digest header values and the multipart framing.

#include "common/http/http_digest.h"
#include "common/http/multipart_content_parser.h"
#include "common/http/wm_digest_authenticator.h"
#include "common/http/wm_rest_result.h"
#include "common/encoding/wm_json_formatter.h"
#include "common/encoding/wm_lexical.h"
#include "common/encoding/wm_serialization_format.h"
#include "common/log/wm_url_helper.h"

#include <gtest/gtest.h>

namespace {

struct ContentTypeCase
{
    const char* contentType;
    Wm::SerializationFormat format;
};

TEST(SerializationFormat, FromHttpContentType)
{
    const ContentTypeCase cases[] = {
        {"application/json", Wm::SerializationFormat::json},
        {"application/json; charset=utf-8", Wm::SerializationFormat::json},
        {"Application/JSON", Wm::SerializationFormat::json},
        {"application/ubjson", Wm::SerializationFormat::ubjson},
        {"text/csv", Wm::SerializationFormat::csv},
        {"application/xml", Wm::SerializationFormat::xml},
        // The text before ';' is taken as it is: a blank stays part of it.
        {"application/json ; charset=utf-8", Wm::unsupportedSerializationFormat},
        {"text/html", Wm::unsupportedSerializationFormat},
        {"", Wm::unsupportedSerializationFormat},
    };
    for (const auto& item: cases)
        EXPECT_EQ(item.format, Wm::serializationFormatFromHttpContentType(item.contentType)) << item.contentType;
}

TEST(SerializationFormat, ToHttpContentTypeReadsBack)
{
    for (const auto format: {Wm::SerializationFormat::json, Wm::SerializationFormat::ubjson, Wm::SerializationFormat::csv, Wm::SerializationFormat::xml})
    {
        const QByteArray contentType = Wm::serializationFormatToHttpContentType(format);
        EXPECT_FALSE(contentType.isEmpty());
        EXPECT_EQ(format, Wm::serializationFormatFromHttpContentType(contentType));
    }
    EXPECT_TRUE(Wm::serializationFormatToHttpContentType(Wm::SerializationFormat(2)).isEmpty());
}

TEST(SerializationFormat, LexicalForms)
{
    struct Case { const char* text; bool ok; Wm::SerializationFormat format; };
    const Case cases[] = {
        {"json", true, Wm::SerializationFormat::json},
        {"ubjson", true, Wm::SerializationFormat::ubjson},
        {"UBJSON", true, Wm::SerializationFormat::ubjson},
        {"csv", true, Wm::SerializationFormat::csv},
        {"xml", true, Wm::SerializationFormat::xml},
        {"1", true, Wm::SerializationFormat::ubjson},
        {"4", true, Wm::SerializationFormat::xml},
        {"2", true, Wm::SerializationFormat(2)},
        {"yaml", false, Wm::SerializationFormat::json},
        {"", false, Wm::SerializationFormat::json},
    };
    for (const auto& item: cases)
    {
        Wm::SerializationFormat format = Wm::SerializationFormat::json;
        EXPECT_EQ(item.ok, WmLexical::deserialize(QString::fromLatin1(item.text), &format)) << item.text;
        EXPECT_EQ(item.format, format) << item.text;
    }
    EXPECT_EQ(QStringLiteral("ubjson"), WmLexical::serialized(Wm::SerializationFormat::ubjson));
    EXPECT_EQ(Wm::SerializationFormat::ubjson, WmLexical::deserialized<Wm::SerializationFormat>(WmLexical::serialized(Wm::SerializationFormat::ubjson)));
}

TEST(Lexical, IdsAndScalars)
{
    const WmUuid id = WmUuid::createUuid();
    EXPECT_EQ(id, WmLexical::deserialized<WmUuid>(WmLexical::serialized(id)));
    EXPECT_EQ(id, WmLexical::deserialized<WmUuid>(id.toSimpleString()));
    bool ok = true;
    EXPECT_TRUE(WmLexical::deserialized<WmUuid>(QStringLiteral("not an id"), WmUuid(), &ok).isNull());
    EXPECT_FALSE(ok);

    EXPECT_TRUE(WmLexical::deserialized<bool>(QStringLiteral("true")));
    EXPECT_FALSE(WmLexical::deserialized<bool>(QStringLiteral("0"), true));
    EXPECT_EQ(-42, WmLexical::deserialized<qint64>(QStringLiteral("-42")));
    EXPECT_EQ(7, WmLexical::deserialized<int>(QStringLiteral("x"), 7));
}

TEST(AuthResult, TextFormsReadBack)
{
    for (int value = Wm::Auth_OK; value <= Wm::Auth_Forbidden; ++value)
    {
        const auto result = Wm::AuthResult(value);
        EXPECT_EQ(result, WmLexical::deserialized<Wm::AuthResult>(WmLexical::serialized(result)));
    }
    EXPECT_EQ(QStringLiteral("Auth_Forbidden"), Wm::toString(Wm::Auth_Forbidden));
    EXPECT_EQ(Wm::Auth_Forbidden, WmLexical::deserialized<Wm::AuthResult>(QStringLiteral("7")));
    Wm::AuthResult result = Wm::Auth_OK;
    EXPECT_FALSE(WmLexical::deserialize(QStringLiteral("Auth_Unknown"), &result));
}

TEST(JsonRestResult, Form)
{
    WmJsonRestResult result;
    result.setError(2, QStringLiteral("Can't deserialize input Json data to destination object."));
    EXPECT_EQ(QByteArray(R"({"error":2,"errorString":"Can't deserialize input Json data to destination object."})"),
        QJson::serialized(result));

    bool ok = false;
    const auto read = QJson::deserialized<WmJsonRestResult>(QJson::serialized(result), WmJsonRestResult(), &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(result, read);
}

TEST(FormatJsonString, IndentsKeepingOrderAndStrings)
{
    const QByteArray compact = R"({"b":1,"a":[1,{"x":"y, {z}: \"q\""}],"e":{},"f":[]})";
    const QByteArray expected =
        "{\n"
        "    \"b\": 1,\n"
        "    \"a\": [\n"
        "        1,\n"
        "        {\n"
        "            \"x\": \"y, {z}: \\\"q\\\"\"\n"
        "        }\n"
        "    ],\n"
        "    \"e\": {},\n"
        "    \"f\": []\n"
        "}";
    EXPECT_EQ(expected, formatJSonString(compact));
    // Already indented text comes out the same.
    EXPECT_EQ(expected, formatJSonString(expected));
    // Not balanced: unchanged.
    EXPECT_EQ(QByteArray("{\"a\":[1}"), formatJSonString("{\"a\":[1}"));
    EXPECT_EQ(QByteArray("\"text"), formatJSonString("\"text"));
}

// An answer written as it is read is indented piece by piece: wherever the pieces split the
// text (inside a string, after an escape, between a bracket and its empty close), the
// pieces joined are the whole text's form.
TEST(FormatJsonString, PiecesSplitAnywhereGiveTheWholeTextsForm)
{
    const QByteArray texts[] = {
        R"({"b":1,"a":[1,{"x":"y, {z}: \"q\""}],"e":{},"f":[]})",
        R"([{"path":"a\\b","v":[ ]},{ },"]",-2.5e3,true,null])",
    };
    for (const QByteArray& text: texts)
    {
        const QByteArray whole = formatJSonString(text);
        ASSERT_NE(whole, text);
        for (int split = 0; split <= text.size(); ++split)
        {
            WmJsonFormatter formatter;
            QByteArray out;
            formatter.append(text.left(split), &out);
            formatter.append(text.mid(split), &out);
            EXPECT_TRUE(formatter.isBalanced()) << split;
            EXPECT_EQ(whole, out) << text.constData() << " split at " << split;
        }
        WmJsonFormatter byCharacter;
        QByteArray out;
        for (const char c: text)
            byCharacter.append(&c, 1, &out);
        EXPECT_EQ(whole, out);
    }
    WmJsonFormatter open;
    QByteArray out;
    open.append(QByteArray("{\"a\":["), &out);
    EXPECT_FALSE(open.isBalanced());
}

TEST(UrlHelper, LogFormHidesSecrets)
{
    const QUrl url(QStringLiteral("http://admin:secret@127.0.0.1:7001/ec2/connect?login=admin&digest=abcdef&format=ubjson"));
    const QString text = WmUrlHelper::toLogString(url);
    EXPECT_FALSE(text.contains(QLatin1String("secret"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QLatin1String("abcdef"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QLatin1String("login=admin"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QLatin1String("format=ubjson"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QLatin1String("admin@127.0.0.1:7001"))) << text.toStdString();

    const QString target = WmUrlHelper::toLogString(QByteArray("/ec2/connect?password=p4ss&id=1"));
    EXPECT_FALSE(target.contains(QLatin1String("p4ss"))) << target.toStdString();
}

TEST(Digest, ChallengeAndAuthorizationReadBack)
{
    zr_http::DigestChallenge challenge;
    challenge.realm = "trellis";
    challenge.nonce = "0123abcd";
    challenge.qop = "auth";
    challenge.stale = true;
    zr_http::DigestChallenge parsed;
    ASSERT_TRUE(zr_http::digest::parseChallenge(zr_http::digest::buildChallenge(challenge), &parsed));
    EXPECT_EQ(challenge.realm, parsed.realm);
    EXPECT_EQ(challenge.nonce, parsed.nonce);
    EXPECT_EQ(challenge.qop, parsed.qop);
    EXPECT_TRUE(parsed.stale);

    zr_http::DigestCredentials credentials;
    credentials.userName = "we\"ird\\name";
    credentials.realm = "trellis";
    credentials.nonce = "n";
    credentials.uri = "/ec2/getCameras?format=json";
    credentials.response = "r";
    credentials.qop = "auth";
    credentials.nc = "00000001";
    credentials.cnonce = "c";
    zr_http::DigestCredentials read;
    ASSERT_TRUE(zr_http::digest::parseAuthorization(zr_http::digest::buildAuthorization(credentials), &read));
    EXPECT_EQ(credentials.userName, read.userName);
    EXPECT_EQ(credentials.uri, read.uri);
    EXPECT_EQ(credentials.nc, read.nc);

    const char* const malformed[] = {"Basic dXNlcjpwYXNz", "Digest realm=\"unterminated", "Digest =x",
        "Digest a=1, a=2", "Digestrealm=x"};
    for (const char* value: malformed)
        EXPECT_FALSE(zr_http::digest::parseAuthorization(value, &read)) << value;

    // A header holds about ten parameters: one of a few dozen is refused, not searched.
    QByteArray many = "Digest username=\"u\"";
    for (int i = 0; i < 40; ++i)
        many += ", p" + QByteArray::number(i) + "=x";
    EXPECT_FALSE(zr_http::digest::parseAuthorization(many, &read));
}

TEST(Digest, AuthenticationInfoReadsBack)
{
    zr_http::DigestAuthenticationInfo info;
    info.rspauth = "376602cfd2f4e8e5e78b948a85263e85";
    info.qop = "auth";
    info.nc = "00000001";
    info.cnonce = "0a\"4f";
    const QByteArray text = zr_http::digest::buildAuthenticationInfo(info);
    EXPECT_EQ(QByteArray("rspauth=\"376602cfd2f4e8e5e78b948a85263e85\", qop=auth, nc=00000001, cnonce=\"0a\\\"4f\""), text);
    zr_http::DigestAuthenticationInfo read;
    ASSERT_TRUE(zr_http::digest::parseAuthenticationInfo(text, &read));
    EXPECT_EQ(info.rspauth, read.rspauth);
    EXPECT_EQ(info.qop, read.qop);
    EXPECT_EQ(info.nc, read.nc);
    EXPECT_EQ(info.cnonce, read.cnonce);

    const char* const malformed[] = {"", "qop=auth, nc=00000001", "rspauth=\"unterminated", "rspauth=a, rspauth=b",
        "=x"};
    for (const char* value: malformed)
        EXPECT_FALSE(zr_http::digest::parseAuthenticationInfo(value, &read)) << value;
}

TEST(Digest, KnownAnswer)
{
    // RFC 2617, section 3.5.
    const QByteArray ha1 = zr_http::digest::ha1("Mufasa", "testrealm@host.com", "Circle Of Life");
    EXPECT_EQ(QByteArray("939e7578ed9e3c518a452acee763bce9"), ha1);
    EXPECT_EQ(QByteArray("6629fae49393a05397450978507c4ef1"),
        zr_http::digest::response(ha1, "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "auth", "GET",
            "/dir/index.html"));
    // The server's proof to the same request: the response with an empty method.
    EXPECT_EQ(QByteArray("376602cfd2f4e8e5e78b948a85263e85"),
        zr_http::digest::responseAuth(ha1, "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "auth",
            "/dir/index.html"));
    EXPECT_TRUE(zr_http::digest::constantTimeEquals("abc", "abc"));
    EXPECT_FALSE(zr_http::digest::constantTimeEquals("abc", "abd"));
    EXPECT_FALSE(zr_http::digest::constantTimeEquals("abc", "abcd"));
}

TEST(Multipart, PartsArriveWholeWhateverTheSplit)
{
    const QByteArray boundary = "ec2boundary";
    zr_http::HttpHeaders headers;
    zr_http::insertHeader(&headers, "Content-Type", "application/ubjson");
    QByteArray stream;
    const QList<QByteArray> bodies = {"first", QByteArray(5000, 'x'), "", "last\r\n--ec2boundary inside"};
    for (const QByteArray& body: bodies)
    {
        zr_http::HttpHeaders partHeaders = headers;
        zr_http::insertHeader(&partHeaders, "Content-Length", QByteArray::number(body.size()));
        stream += zr_http::multipartPart(boundary, partHeaders, body);
    }

    for (const int step: {1, 3, 7, 100, 100000})
    {
        zr_http::MultipartContentParser parser;
        ASSERT_TRUE(parser.setContentType("multipart/mixed; boundary=ec2boundary"));
        QList<QByteArray> received;
        parser.setPartHandler([&](const zr_http::HttpHeaders& partHeaders, const QByteArray& body)
            {
                EXPECT_EQ(QByteArray("application/ubjson"), zr_http::getHeaderValue(partHeaders, "content-type"));
                received.push_back(body);
            });
        for (int pos = 0; pos < stream.size(); pos += step)
            ASSERT_TRUE(parser.processData(stream.mid(pos, step))) << step;
        EXPECT_EQ(bodies, received) << step;
    }
}

TEST(Multipart, DelimitedPartsAndErrors)
{
    zr_http::MultipartContentParser parser;
    EXPECT_FALSE(parser.setContentType("application/json"));
    ASSERT_TRUE(parser.setContentType("multipart/mixed; boundary=\"b\""));
    QList<QByteArray> received;
    parser.setPartHandler([&](const zr_http::HttpHeaders&, const QByteArray& body) { received.push_back(body); });
    ASSERT_TRUE(parser.processData("--b\r\nX-A: 1\r\n\r\none\r\n--b\r\n\r\ntwo\r\n--b--"));
    EXPECT_EQ((QList<QByteArray>{"one", "two"}), received);
    EXPECT_TRUE(parser.isEof());

    zr_http::MultipartContentParser broken;
    ASSERT_TRUE(broken.setContentType("multipart/mixed; boundary=b"));
    EXPECT_FALSE(broken.processData("\r\n--x\r\n\r\n"));
    zr_http::MultipartContentParser badLength;
    ASSERT_TRUE(badLength.setContentType("multipart/mixed; boundary=b"));
    EXPECT_FALSE(badLength.processData("\r\n--b\r\nContent-Length: -5\r\n\r\n"));
}

} // namespace
