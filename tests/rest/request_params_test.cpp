// The query-parameter codec: what each writer appends, what each reader takes, and the
// round trip through an encoded URL as a client sends it and the server reads it.

#include "rest/request_params.h"

#include "common/encoding/wm_lexical.h"

#include <gtest/gtest.h>

#include <QtCore/QUrl>

#include <functional>
#include <ostream>
#include <vector>

// Readable failure messages.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace ec2 {
namespace {

using Items = std::vector<std::pair<QString, QString>>;

// Items come back in query order with repeated names kept, so a comparison with an expected list
// checks both order and duplicates. Full decoding lets the cases state plain text instead of
// percent escapes.
Items itemsOf(const QUrlQuery& query)
{
    Items result;
    for (const auto& item: query.queryItems(QUrl::FullyDecoded))
        result.emplace_back(item.first, item.second);
    return result;
}

// Inserts the items in the order given, so a case that repeats a name can show which of the two
// values the reader takes.
WmRequestParamList paramsOf(const Items& items)
{
    WmRequestParamList params;
    for (const auto& item: items)
        params.insert(item.first, item.second);
    return params;
}

// The query as the server's connection sees it: encoded into a request target, parsed
// back, fully decoded.
WmRequestParamList sentThroughUrl(const QUrlQuery& query)
{
    // The address only carries the query; no connection is opened to it.
    QUrl url(QStringLiteral("http://127.0.0.1:7001/ec2/connect"));
    url.setQuery(query);
    // Going through the encoded bytes is what puts the escaping under test. Passing the QUrlQuery
    // straight to the reader would hide a value that breaks once it is part of a URL.
    const QUrl received = QUrl::fromEncoded(url.toEncoded());
    return paramsOf(itemsOf(QUrlQuery(received)));
}

// kId and kIdText are the same id, once parsed and once as the text the writer is expected to
// produce: in braces, with lower-case digits.
const WmUuid kId = WmUuid::fromString(QStringLiteral("{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}"));
const QString kIdText = QStringLiteral("{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}");
const QString kNullIdText = QStringLiteral("{00000000-0000-0000-0000-000000000000}");

// Builds a login whose client id is set, so the writer adds the client items. Several values hold
// characters with a meaning in a query, such as the space, &, = and + in the login, and break the
// tests if they are not escaped.
ApiLoginData loginWithClient()
{
    ApiLoginData login;
    login.login = QStringLiteral("admin & co=1+2");
    // The length is given because the bytes include a zero, where a plain C string would end. The
    // 15 bytes are the 14 written ones and the literal's closing zero. The first three bytes
    // become "+/+/" in Base64, so the encoded digest holds a plus and a slash that must survive
    // the URL.
    login.digest = QByteArray("\xfb\xff\xbf/+=\x00 digest", 15);
    ApiClientInfoData& info = login.clientInfo;
    info.id = kId;
    // A random parent id that no expected item list mentions: the writer leaves it out.
    info.parentId = WmUuid::createUuid();
    info.skin = QStringLiteral("dark");
    info.systemInfo = QStringLiteral("linux x64 ubuntu");
    info.systemRuntime = QStringLiteral("Ubuntu 22.04");
    info.fullVersion = QStringLiteral("2.3.0.1234");
    info.cpuArchitecture = QStringLiteral("x86_64");
    info.cpuModelName = QStringLiteral("Some CPU @ 3.0GHz");
    // This is minus 2 to the power 34, so the value survives only if both the sign and more than
    // 32 bits are kept.
    info.phisicalMemory = -17179869184LL;
    info.openGLVersion = QStringLiteral("4.6");
    // A null string is still written, as an item with an empty value. QString compares null and
    // empty as equal, so the round trip can still match.
    info.openGLVendor = QString();
    // Holds a letter outside ASCII and a literal "%2F". The percent sign must itself be escaped,
    // or the reader would get a slash in its place.
    info.openGLRenderer = QStringLiteral("Ren\u00e9 %2F renderer");
    return login;
}

// Runs each writer on a query that already has an item and compares the whole result in order, so
// a writer that replaced, reordered or dropped items would fail.
TEST(RequestParamsTest, WritersAppendTheirItemsAfterExistingOnes)
{
    struct Case
    {
        // The name appears in the failure message; the writer is wrapped in a function so that one
        // loop can call overloads with different input types.
        const char* name;
        std::function<void(QUrlQuery*)> write;
        Items expected;
    };
    ApiLoginData withoutClient = loginWithClient();
    // Only the id is cleared, while the other client fields stay filled. The expected items then
    // stop after the digest, which shows that the null id alone decides whether client items are
    // written.
    withoutClient.clientInfo.id = WmUuid();
    const ApiLoginData withClient = loginWithClient();
    const QString digestText = QString::fromLatin1(withClient.digest.toBase64());

    // A null pointer as input appends nothing, but a null id and an empty folder still give an
    // item each. With a client id, the client items follow the digest in a fixed order under the
    // "info_" prefix.
    const Case cases[] = {
        {"no input", [](QUrlQuery* q) { toUrlParams(nullptr, q); }, {}},
        {"id", [](QUrlQuery* q) { toUrlParams(kId, q); }, {{"id", kIdText}}},
        {"null id", [](QUrlQuery* q) { toUrlParams(WmUuid(), q); }, {{"id", kNullIdText}}},
        {"folder", [](QUrlQuery* q) { toUrlParams(ApiStoredFilePath(QStringLiteral("sounds/a b&c=d")), q); },
            {{"folder", "sounds/a b&c=d"}}},
        {"empty folder", [](QUrlQuery* q) { toUrlParams(ApiStoredFilePath(), q); }, {{"folder", ""}}},
        {"format", [](QUrlQuery* q) { toUrlParams(Wm::SerializationFormat::ubjson, q); },
            {{"format", WmLexical::serialized(Wm::SerializationFormat::ubjson)}}},
        {"login without client", [&](QUrlQuery* q) { toUrlParams(withoutClient, q); },
            {{"login", withClient.login}, {"digest", digestText}}},
        {"login with client", [&](QUrlQuery* q) { toUrlParams(withClient, q); },
            {{"login", withClient.login}, {"digest", digestText}, {"info_id", kIdText},
                {"info_skin", "dark"}, {"info_systemInfo", "linux x64 ubuntu"},
                {"info_systemRuntime", "Ubuntu 22.04"}, {"info_fullVersion", "2.3.0.1234"},
                {"info_cpuArchitecture", "x86_64"}, {"info_cpuModelName", "Some CPU @ 3.0GHz"},
                {"info_phisicalMemory", "-17179869184"}, {"info_openGLVersion", "4.6"},
                {"info_openGLVendor", ""}, {"info_openGLRenderer", QStringLiteral("Ren\u00e9 %2F renderer")}}},
    };
    for (const Case& c: cases)
    {
        QUrlQuery query;
        // The existing item is also named "id", so in the id cases the result must hold two items
        // of that name rather than one overwritten value.
        query.addQueryItem(QStringLiteral("id"), QStringLiteral("before"));
        c.write(&query);
        // The client appends "format" after the input.
        toUrlParams(Wm::SerializationFormat::ubjson, &query);

        Items expected{{"id", "before"}};
        // The expected order is the earlier item, then the writer's own items, then the format.
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        expected.emplace_back("format", WmLexical::serialized(Wm::SerializationFormat::ubjson));
        EXPECT_EQ(expected, itemsOf(query)) << c.name;
    }
}

// Checks both the answer and the output variable, since a refused request must leave the caller's
// id as it was.
TEST(RequestParamsTest, IdReader)
{
    // A random id differs from both kId and the null id, so an untouched output can be told from
    // one that was written.
    const WmUuid prepared = WmUuid::createUuid();
    struct Case
    {
        const char* name;
        Items items;
        bool answer;
        WmUuid expected;
    };
    // The mid(1, 36) call cuts the braces off the 38-character text, and the reader accepts that
    // form too. A null id counts as a valid value and overwrites the prepared one, while an empty
    // or malformed text is refused. Names are matched with their case, and the first of two equal
    // names is taken.
    const Case cases[] = {
        {"absent", {{"folder", kIdText}}, false, prepared},
        {"present", {{"id", kIdText}}, true, kId},
        {"without braces", {{"id", kIdText.mid(1, 36)}}, true, kId},
        {"first of two", {{"id", kIdText}, {"id", kNullIdText}}, true, kId},
        {"null id", {{"id", kNullIdText}}, true, WmUuid()},
        {"name in other case", {{"ID", kIdText}}, false, prepared},
        {"not an id", {{"id", "camera-1"}}, false, prepared},
        {"empty", {{"id", ""}}, false, prepared},
    };
    for (const Case& c: cases)
    {
        WmUuid id = prepared;
        EXPECT_EQ(c.answer, parseHttpRequestParams(QStringLiteral("getCameras"), paramsOf(c.items), &id)) << c.name;
        EXPECT_EQ(c.expected, id) << c.name;
    }
}

// The folder reader also looks at the command: "getHelp" is refused even though a folder item is
// there. An empty value is accepted, so presence decides and not content.
TEST(RequestParamsTest, FolderReader)
{
    struct Case
    {
        const char* name;
        const char* command;
        Items items;
        bool answer;
        QString expected;
    };
    const Case cases[] = {
        {"present", "listDirectory", {{"folder", "sounds/"}}, true, "sounds/"},
        {"empty value", "getStoredFile", {{"folder", ""}}, true, ""},
        {"first of two", "listDirectory", {{"folder", "a"}, {"folder", "b"}}, true, "a"},
        {"absent", "listDirectory", {{"id", kIdText}}, false, "prepared"},
        {"other case", "listDirectory", {{"Folder", "a"}}, false, "prepared"},
        {"help command", "getHelp", {{"folder", "a"}}, false, "prepared"},
    };
    for (const Case& c: cases)
    {
        // A fresh path for each case keeps one case's result from passing for the next one's.
        ApiStoredFilePath path(QStringLiteral("prepared"));
        EXPECT_EQ(c.answer, parseHttpRequestParams(QLatin1String(c.command), paramsOf(c.items), &path)) << c.name;
        EXPECT_EQ(c.expected, path.path) << c.name;
    }
}

TEST(RequestParamsTest, FormatReader)
{
    struct Case
    {
        Items items;
        bool answer;
        Wm::SerializationFormat expected;
    };
    // No case below expects xml from a successful read, so finding it afterwards means that the
    // reader left the output alone.
    const auto prepared = Wm::SerializationFormat::xml;
    // The reader takes a format by name or by number: "1" gives ubjson and "3" gives csv, while
    // "7" is stored as the enum value 7. An unknown name or an empty text is refused.
    const Case cases[] = {
        {{}, false, prepared},
        {{{"format", "json"}}, true, Wm::SerializationFormat::json},
        {{{"format", "ubjson"}}, true, Wm::SerializationFormat::ubjson},
        {{{"format", "csv"}}, true, Wm::SerializationFormat::csv},
        {{{"format", "1"}}, true, Wm::SerializationFormat::ubjson},
        {{{"format", "3"}}, true, Wm::SerializationFormat::csv},
        {{{"format", "7"}}, true, Wm::SerializationFormat(7)},
        {{{"format", "pb"}}, false, prepared},
        {{{"format", ""}}, false, prepared},
        {{{"format", "csv"}, {"format", "json"}}, true, Wm::SerializationFormat::csv},
        {{{"Format", "csv"}}, false, prepared},
    };
    for (const Case& c: cases)
    {
        Wm::SerializationFormat format = prepared;
        // The first value labels the failure message. The empty case needs its own label because
        // front() must not be called on an empty vector.
        const QString text = c.items.empty() ? QStringLiteral("(none)") : c.items.front().second;
        EXPECT_EQ(c.answer, parseHttpRequestParams(QStringLiteral("getCameras"), paramsOf(c.items), &format)) << qPrintable(text);
        EXPECT_EQ(c.expected, format) << qPrintable(text);
    }

    // What a writer writes for each format reads back as that format.
    for (const auto value: {Wm::SerializationFormat::json, Wm::SerializationFormat::ubjson,
        Wm::SerializationFormat::csv, Wm::SerializationFormat::xml})
    {
        QUrlQuery query;
        toUrlParams(value, &query);
        Wm::SerializationFormat format = prepared;
        EXPECT_TRUE(parseHttpRequestParams(QStringLiteral("getCameras"), sentThroughUrl(query), &format));
        EXPECT_EQ(value, format);
    }
}

// The text reader answers only for the command "getHelp", spelled in exactly that case, and only
// from the item "group". An empty group is still accepted.
TEST(RequestParamsTest, TextAndNoInputReaders)
{
    struct Case
    {
        const char* command;
        Items items;
        bool answer;
        QString expected;
    };
    const Case cases[] = {
        {"getHelp", {{"group", "ec2"}}, true, "ec2"},
        {"getHelp", {{"group", ""}}, true, ""},
        {"getHelp", {{"folder", "ec2"}}, false, "prepared"},
        {"getCameras", {{"group", "ec2"}}, false, "prepared"},
        {"gethelp", {{"group", "ec2"}}, false, "prepared"},
    };
    for (const Case& c: cases)
    {
        QString text = QStringLiteral("prepared");
        EXPECT_EQ(c.answer, parseHttpRequestParams(QLatin1String(c.command), paramsOf(c.items), &text)) << c.command;
        EXPECT_EQ(c.expected, text) << c.command;
    }

    // The variable gives the pointer argument its type, which selects the reader for commands
    // without input. That reader succeeds with no items and also when there are items it has no
    // use for.
    std::nullptr_t none = nullptr;
    EXPECT_TRUE(parseHttpRequestParams(QStringLiteral("getUsers"), WmRequestParamList(), &none));
    EXPECT_TRUE(parseHttpRequestParams(QStringLiteral("getUsers"), paramsOf({{"id", "x"}}), &none));
}

// Compares the fields after each call whatever the answer was, because a refused login may already
// have been partly filled in.
TEST(RequestParamsTest, LoginReader)
{
    // Skin and memory get recognizable values, and the id stays at its default. A case that
    // expects "prepared skin" or 42 therefore shows that the reader did not touch the field.
    ApiClientInfoData prepared;
    prepared.skin = QStringLiteral("prepared skin");
    prepared.phisicalMemory = 42;

    struct Case
    {
        const char* name;
        Items items;
        bool answer;
        QString login;
        QByteArray digest;
        WmUuid clientId;
        QString skin;
        qint64 memory;
    };
    // Login and digest must both be present, though the digest may be empty. Without the digest
    // the answer is false, yet the login, client id and skin have already been stored. Client
    // items count only with a valid "info_id", and a memory text that is not a decimal number
    // leaves 42 in place. In "Y*W!J j" the foreign characters are skipped, which leaves "YWJj",
    // the Base64 form of "abc".
    const Case cases[] = {
        {"login and digest", {{"login", "admin"}, {"digest", "YWJj"}}, true, "admin", "abc", WmUuid(),
            "prepared skin", 42},
        {"login without digest", {{"login", "admin"}, {"info_id", kIdText}, {"info_skin", "s"}}, false,
            "admin", "", kId, "s", 42},
        {"digest without login", {{"digest", "YWJj"}}, false, "", "", WmUuid(), "prepared skin", 42},
        {"client items without info_id", {{"login", "a"}, {"digest", ""}, {"info_skin", "s"},
            {"info_phisicalMemory", "7"}}, true, "a", "", WmUuid(), "prepared skin", 42},
        {"client items with a bad info_id", {{"login", "a"}, {"digest", ""}, {"info_id", "client"},
            {"info_skin", "s"}}, true, "a", "", WmUuid(), "prepared skin", 42},
        {"memory not decimal", {{"login", "a"}, {"digest", ""}, {"info_id", kIdText},
            {"info_phisicalMemory", "8GB"}}, true, "a", "", kId, "prepared skin", 42},
        {"memory empty", {{"login", "a"}, {"digest", ""}, {"info_id", kIdText},
            {"info_phisicalMemory", ""}}, true, "a", "", kId, "prepared skin", 42},
        {"memory negative", {{"login", "a"}, {"digest", ""}, {"info_id", kIdText},
            {"info_phisicalMemory", "-5"}}, true, "a", "", kId, "prepared skin", -5},
        {"digest outside the alphabet is skipped", {{"login", "a"}, {"digest", "Y*W!J j"}}, true, "a", "abc",
            WmUuid(), "prepared skin", 42},
        {"first login wins", {{"login", "a"}, {"login", "b"}, {"digest", "YQ=="}}, true, "a", "a", WmUuid(),
            "prepared skin", 42},
    };
    for (const Case& c: cases)
    {
        ApiLoginData login;
        // Each case starts from its own copy of the prepared client information.
        login.clientInfo = prepared;
        EXPECT_EQ(c.answer, parseHttpRequestParams(QStringLiteral("connect"), paramsOf(c.items), &login)) << c.name;
        EXPECT_EQ(c.login, login.login) << c.name;
        EXPECT_EQ(c.digest, login.digest) << c.name;
        EXPECT_EQ(c.clientId, login.clientInfo.id) << c.name;
        EXPECT_EQ(c.skin, login.clientInfo.skin) << c.name;
        EXPECT_EQ(c.memory, login.clientInfo.phisicalMemory) << c.name;
    }
}

// Sends a login through writer, URL and reader, first with and then without client information.
TEST(RequestParamsTest, LoginRoundTripThroughAnEncodedUrl)
{
    const ApiLoginData sent = loginWithClient();
    QUrlQuery query;
    toUrlParams(sent, &query);
    // The format item follows the login as in a client's request, and the login reader must not be
    // disturbed by it.
    toUrlParams(Wm::SerializationFormat::ubjson, &query);

    ApiLoginData received;
    // The receiver gets a parent id of its own, different from the sender's, so a parent id that
    // travelled after all would show up in the comparison.
    received.clientInfo.parentId = WmUuid::createUuid();
    const WmUuid parentId = received.clientInfo.parentId;
    ASSERT_TRUE(parseHttpRequestParams(QStringLiteral("connect"), sentThroughUrl(query), &received));

    // Every field travels except the parent id, which the server sets itself.
    ApiLoginData expected = sent;
    // The expected record is the sent one with the receiver's parent id put in, which lets one
    // comparison cover the whole record.
    expected.clientInfo.parentId = parentId;
    EXPECT_EQ(expected, received);

    // Without client information only the login items travel; the reader leaves the
    // client information as it was prepared.
    ApiLoginData bare = sent;
    // Default client information has a null id, so the writer emits only the login and the digest.
    bare.clientInfo = ApiClientInfoData();
    QUrlQuery bareQuery;
    toUrlParams(bare, &bareQuery);
    ApiLoginData bareReceived;
    // This skin was never sent, so it can only be found afterwards if the reader left the client
    // information alone.
    bareReceived.clientInfo.skin = QStringLiteral("kept");
    ASSERT_TRUE(parseHttpRequestParams(QStringLiteral("connect"), sentThroughUrl(bareQuery), &bareReceived));
    EXPECT_EQ(sent.login, bareReceived.login);
    EXPECT_EQ(sent.digest, bareReceived.digest);
    EXPECT_EQ(QStringLiteral("kept"), bareReceived.clientInfo.skin);
    EXPECT_TRUE(bareReceived.clientInfo.id.isNull());
}

TEST(RequestParamsTest, IdAndFolderRoundTripThroughAnEncodedUrl)
{
    for (const WmUuid& sent: {kId, WmUuid()})
    {
        QUrlQuery query;
        toUrlParams(sent, &query);
        // Starting from a random id proves that the null id was really read and is not just the
        // initial value.
        WmUuid received = WmUuid::createUuid();
        ASSERT_TRUE(parseHttpRequestParams(QStringLiteral("getCameras"), sentThroughUrl(query), &received));
        EXPECT_EQ(sent, received);
    }
    // Without escaping, "&" would split the value, "#" would end the query and "+" could be taken
    // for a space. The literal "%20" must arrive as three characters, and the last text is UTF-8
    // outside ASCII. The empty text must replace "prepared".
    for (const char* text: {"", "sounds", "a b/c&d=e+f%20g#h?i", "\xc3\xa9t\xc3\xa9/"})
    {
        QUrlQuery query;
        toUrlParams(ApiStoredFilePath(QString::fromUtf8(text)), &query);
        ApiStoredFilePath received(QStringLiteral("prepared"));
        ASSERT_TRUE(parseHttpRequestParams(QStringLiteral("listDirectory"), sentThroughUrl(query), &received)) << text;
        EXPECT_EQ(QString::fromUtf8(text), received.path) << text;
    }
}

} // namespace
} // namespace ec2
