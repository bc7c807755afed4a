// The four documents of the transaction-log listing.
#include "transaction/transaction.h"
#include "transaction/transaction_fixtures.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

using namespace ec2;
using test::fromHex;
using test::toHex;

namespace {

// The two rows differ in tranGuid, command, sequence (7 and 8) and isLocal, and share peer,
// database and timestamp.
ApiTransactionDataList rows()
{
    ApiTransactionData first;
    first.tranGuid = test::kDbId;
    first.tran = test::exampleEnvelope(ApiCommand::saveUser);
    ApiTransactionData second;
    second.tranGuid = test::kPeerId;
    second.tran = test::exampleEnvelope(ApiCommand::removeUser);
    second.tran.isLocal = true;
    second.tran.persistentInfo.sequence = 8;
    return {first, second};
}

// Nested records are flattened into dotted names, which makes seven columns, and the line ends in
// CR LF like the rows.
const char* const kCsvHeader =
    "tranGuid,tran.command,tran.peerID,tran.persistentInfo.dbID,tran.persistentInfo.sequence,"
    "tran.persistentInfo.timestamp,tran.isLocal\r\n";

} // namespace

TEST(TransactionLogListing, Csv)
{
    // An empty list still writes the header line.
    EXPECT_EQ(WmCsv::serialized(ApiTransactionDataList()), QByteArray(kCsvHeader));
    const QByteArray csv = WmCsv::serialized(rows());
    EXPECT_EQ(csv,
        QByteArray(kCsvHeader)
        + "{0f0e0d0c-0b0a-0908-0706-050403020100},501,{00112233-4455-6677-8899-aabbccddeeff},"
          "{0f0e0d0c-0b0a-0908-0706-050403020100},7,1420070400000,false\r\n"
          "{00112233-4455-6677-8899-aabbccddeeff},502,{00112233-4455-6677-8899-aabbccddeeff},"
          "{0f0e0d0c-0b0a-0908-0706-050403020100},8,1420070400000,true\r\n");
    // One header name per column.
    for (const QByteArray& line: csv.split('\n'))
    {
        // Splitting at the line feed leaves an empty piece after the last row, which is skipped.
        if (!line.isEmpty())
        {
            // Seven columns are parted by six commas; none of the values here contains a comma
            // itself.
            EXPECT_EQ(line.count(','), 6) << line.toStdString();
        }
    }

    // The envelope alone is columns 2 to 7, PersistentInfo alone columns 4 to 6.
    QByteArray envelope;
    // Written straight through the record's own serializer, the envelope comes without header and
    // without line end.
    WmCsvStreamWriter writer(&envelope);
    serialize(test::exampleEnvelope(), &writer);
    EXPECT_EQ(envelope, QByteArray("302,{00112233-4455-6677-8899-aabbccddeeff},{0f0e0d0c-0b0a-0908-0706-050403020100},"
                                   "7,1420070400000,false"));
}

// Each record's header writer names its own fields after the prefix: the envelope's
// persistentInfo is one name there, while the document's header line names all seven columns.
TEST(TransactionLogListing, CsvHeaderWriters)
{
    // The pointer is null in each call below: its type alone selects the overload, and no record
    // is needed to name the fields.
    const auto header = [](const QString& prefix, auto* type)
        {
            QByteArray out;
            WmCsvStreamWriter writer(&out);
            serialize_header(prefix, &writer, type);
            return out;
        };
    EXPECT_EQ(QByteArray("tranGuid,tran"), header(QString(), static_cast<const ApiTransactionData*>(nullptr)));
    // The prefix is put before each name as given, so the caller supplies the dot: "row." leads to
    // "row.tranGuid".
    EXPECT_EQ(QByteArray("row.tranGuid,row.tran"),
        header(QStringLiteral("row."), static_cast<const ApiTransactionData*>(nullptr)));
    EXPECT_EQ(QByteArray("tran.command,tran.peerID,tran.persistentInfo,tran.isLocal"),
        header(QStringLiteral("tran."), static_cast<const WmAbstractTransaction*>(nullptr)));
    EXPECT_EQ(QByteArray("command,peerID,persistentInfo,isLocal"),
        header(QString(), static_cast<const WmAbstractTransaction*>(nullptr)));
    EXPECT_EQ(QByteArray("p.dbID,p.sequence,p.timestamp"),
        header(QStringLiteral("p."), static_cast<const WmAbstractTransaction::PersistentInfo*>(nullptr)));
}

TEST(TransactionLogListing, Xml)
{
    // With no rows the root is a single self-closed element, and the document still ends in a line
    // feed.
    EXPECT_EQ(WmXml::serialized(ApiTransactionDataList()),
        QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?><reply/>\n"));
    const ApiTransactionDataList list{rows().front()};
    // The whole document is compared, which fixes the order of the fields, the nesting of
    // persistentInfo inside tran and the absence of white space between elements.
    EXPECT_EQ(WmXml::serialized(list),
        QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?><reply><element>"
                   "<tranGuid>{0f0e0d0c-0b0a-0908-0706-050403020100}</tranGuid>"
                   "<tran><command>501</command><peerID>{00112233-4455-6677-8899-aabbccddeeff}</peerID>"
                   "<persistentInfo><dbID>{0f0e0d0c-0b0a-0908-0706-050403020100}</dbID><sequence>7</sequence>"
                   "<timestamp>1420070400000</timestamp></persistentInfo><isLocal>false</isLocal></tran>"
                   "</element></reply>\n"));
}

TEST(TransactionLogListing, JsonAndUbjson)
{
    EXPECT_EQ(QJson::serialized(ApiTransactionDataList()), QByteArray("[]"));
    // In UBJSON these bytes are "[", "#", "U" and 0: an array whose length is given in front as
    // one unsigned byte. An array counted this way has no closing bracket.
    EXPECT_EQ(toHex(WmUbjson::serialized(ApiTransactionDataList())), "5B 23 55 00");

    const ApiTransactionDataList list = rows();
    const QByteArray json = QJson::serialized(list);
    // Unlike in the CSV and XML forms, the command is a quoted string and tran comes ahead of
    // tranGuid. Only this start is compared as text; reading the list back covers the rest.
    EXPECT_TRUE(json.startsWith("[{\"tran\":{\"command\":\"501\",")) << json.toStdString();
    bool ok = false;
    EXPECT_EQ(QJson::deserialized(json, ApiTransactionDataList(), &ok), list);
    EXPECT_TRUE(ok);

    const QByteArray ubjson = WmUbjson::serialized(list);
    // Four bytes open the list and each row takes 92, 188 in all. The rows are equally long
    // because their differing values, such as sequence 7 and 8, take the same width.
    EXPECT_EQ(ubjson.size(), 4 + 2 * 92);
    // The count is now 2, and the fifth byte is the bracket that opens the first row.
    EXPECT_EQ(toHex(ubjson.left(5)), "5B 23 55 02 5B");
    EXPECT_EQ(WmUbjson::deserialized(ubjson, ApiTransactionDataList(), &ok), list);
    EXPECT_TRUE(ok);
}
