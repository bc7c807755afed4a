// docs/rest-api.md is the reference written from the handler table: it names every
// registered path with its method, and the file in the tree is exactly what the table
// gives today. TRELLIS_WRITE_REST_REFERENCE=1 rewrites the file instead of failing.
#include "rest/rest_handler_registration.h"
#include "rest/rest_reference.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>

namespace {

const QString kReferencePath = QStringLiteral(TRELLIS_SOURCE_DIR "/docs/rest-api.md");

TEST(RestReferenceTest, EveryPathOfTheTableHasItsSection)
{
    const QByteArray reference = ec2::restReference();
    int sections = 0;
    for (const ec2::RestHandlerRow& row: ec2::kRestHandlerRows)
    {
        const QByteArray method = row.kind == ec2::RestHandlerKind::update ? "POST" : "GET";
        const QByteArray heading = "### `" + method + " /ec2/" + ec2::ApiCommand::toString(row.command).toUtf8() + "`\n";
        EXPECT_EQ(1, reference.count(heading)) << heading.toStdString();
        ++sections;
    }
    EXPECT_EQ(sections, reference.count("\n### "));
    // An update shows the JSON it takes.
    EXPECT_TRUE(reference.contains("### `POST /ec2/removeCamera`\n\n- Input: `ApiIdData`, e.g. `{\"id\":\""));
    EXPECT_TRUE(reference.contains("### `GET /ec2/dumpDatabase`\n\n- Input: no query items\n"
        "- Output: `ApiDatabaseDumpData`\n- Who: administrators only"));
}

TEST(RestReferenceTest, TheFileMatchesTheTable)
{
    const QByteArray expected = ec2::restReference();
    if (qEnvironmentVariableIsSet("TRELLIS_WRITE_REST_REFERENCE"))
    {
        QFile out(kReferencePath);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate)) << kReferencePath.toStdString();
        out.write(expected);
        return;
    }
    QFile file(kReferencePath);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << kReferencePath.toStdString();
    EXPECT_TRUE(file.readAll() == expected)
        << "docs/rest-api.md differs from the handler table; rewrite it with "
           "TRELLIS_WRITE_REST_REFERENCE=1 rest_tests --gtest_filter='RestReference*'";
}

} // namespace
