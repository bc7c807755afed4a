// Every example of docs/rest-api.md, sent as written to a new server after the file's
// set-up requests, in the file's order (the restore last, with a real dump in place of its
// placeholder), answers the status the file gives: a change 200 with an empty body, a read
// JSON, and a read by `id` something rather than nothing, so the ids the examples use are
// the ones each row filters by. The file cannot drift from the server.
#include "system_fixture.h"

#include "rest/rest_examples.h"

#include <QtCore/QFile>
#include <QtCore/QRegularExpression>

namespace test {
namespace {

struct FileRequest
{
    QString kind; // "Set-up" or "Example"
    QByteArray method;
    QString pathAndQuery;
    QByteArray body;
    int status = 0;
    QString line;
};

std::vector<FileRequest> requestsOfTheReference(int* sections)
{
    QFile file(QStringLiteral(TRELLIS_SOURCE_DIR "/docs/rest-api.md"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    *sections = text.count(QRegularExpression(QStringLiteral("^### `(GET|POST) /ec2/"),
        QRegularExpression::MultilineOption));
    static const QRegularExpression line(
        QStringLiteral("^- (Set-up|Example): `(GET|POST) /([^`]+)`(?: `(.*)`)? → (\\d+)$"),
        QRegularExpression::MultilineOption);
    std::vector<FileRequest> requests;
    for (auto it = line.globalMatch(text); it.hasNext();)
    {
        const QRegularExpressionMatch match = it.next();
        requests.push_back(FileRequest{match.captured(1), match.captured(2).toLatin1(), match.captured(3),
            match.captured(4).toUtf8(), match.captured(5).toInt(), match.captured(0)});
    }
    return requests;
}

class RestExamplesTest: public SystemTest
{
protected:
    void check(const FileRequest& request)
    {
        const Answer answer = this->request(request.method, request.pathAndQuery,
            request.method == "POST" ? QByteArray("application/json") : QByteArray(), request.body);
        const std::string where = request.line.toStdString();
        ASSERT_EQ(request.status, answer.status) << where << "\n" << answer.body.toStdString();
        if (request.method == "POST")
        {
            EXPECT_TRUE(answer.body.isEmpty()) << where << "\n" << answer.body.toStdString();
            return;
        }
        QJsonValue value;
        ASSERT_TRUE(QJson::parse("[" + answer.body + "]", &value)) << where << "\n" << answer.body.toStdString();
        if (request.pathAndQuery.contains(QLatin1String("?id=")))
        {
            const QJsonValue read = value.toArray().at(0);
            EXPECT_FALSE(read.isArray() && read.toArray().isEmpty()) << where << " reads nothing";
        }
    }
};

TEST_F(RestExamplesTest, EveryExampleOfTheReferenceAnswersAsWritten)
{
    int sections = 0;
    std::vector<FileRequest> requests = requestsOfTheReference(&sections);
    int examples = 0;
    for (const FileRequest& request: requests)
        examples += request.kind == QLatin1String("Example") ? 1 : 0;
    ASSERT_GT(sections, 50);
    EXPECT_EQ(sections, examples);

    // The restore replaces the whole database: it goes last.
    const auto restore = std::stable_partition(requests.begin(), requests.end(),
        [](const FileRequest& r) { return !r.body.contains(ec2::kDumpPlaceholder); });
    ASSERT_EQ(1, requests.end() - restore);
    for (auto it = requests.begin(); it != restore; ++it)
    {
        SCOPED_TRACE(it->line.toStdString());
        check(*it);
        if (HasFatalFailure())
            return;
    }
    const auto dump = query<ec2::ApiDatabaseDumpData>(QStringLiteral("ec2/dumpDatabase"));
    ASSERT_FALSE(dump.data.isEmpty());
    restore->body.replace(ec2::kDumpPlaceholder, dump.data.toBase64());
    check(*restore);
}

} // namespace
} // namespace test
