// The statements kept as SQLite compiled them store what QtSql stores for the same record:
// a row written through either reads back the same, value and type alike, so that rows
// written before and after read the same.
#include "database/db_query.h"

#include "common/api/api_camera_data.h"

#include <gtest/gtest.h>

#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <type_traits>

using namespace ec2;

namespace {

// Every column set (`empty`: every text null, every byte array empty, every number 0).
template<class T>
T recordOf(bool empty)
{
    T record{};
    if (empty)
        return record;
    // Numbers the fields so that each text, byte array or number carries its own position: two
    // columns swapped or bound to the wrong placeholder then show up as a mismatch.
    int n = 0;
    wmForEachField(record,
        [&n](const char*, auto& field)
        {
            using Field = std::decay_t<decltype(field)>;
            // Counted before the type is looked at, so a field that matches no branch below still
            // takes a number and keeps its default value. If the third field is a text, it becomes
            // "text 3 é".
            ++n;
            // The values are chosen to break careless binding: the text has a character outside
            // ASCII, and the byte array has a zero byte in its middle, kept by the explicit length
            // 6, so a copy that stops at the first zero is noticed. Ids are random, so two calls
            // never give the same record. bool is tested ahead of the arithmetic types because it
            // is one of them.
            if constexpr (std::is_same_v<Field, QString>)
                field = QStringLiteral("text %1 \u00e9").arg(n);
            else if constexpr (std::is_same_v<Field, QByteArray>)
                field = QByteArray("bytes\0", 6) + QByteArray::number(n);
            else if constexpr (std::is_same_v<Field, WmUuid>)
                field = WmUuid::createUuid();
            else if constexpr (std::is_same_v<Field, bool>)
                field = true;
            else if constexpr (std::is_enum_v<Field>)
                field = Field(1);
            else if constexpr (std::is_arithmetic_v<Field>)
                field = Field(n);
        });
    return record;
}

// Gives each test an in-memory table `t` with one column per column field of T, named like the
// field, and one INSERT text that both QtSql and the kept statements run.
template<class T>
class SqliteStatementTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), kConnection);
        m_db.setDatabaseName(QStringLiteral(":memory:"));
        ASSERT_TRUE(m_db.open());
        // A default record is walked for its field names alone. Names and placeholders are
        // appended together, so both lists stay in the same order.
        wmForEachField(T{},
            [this](const char* name, const auto& field)
            {
                if constexpr (WmSql::isColumn<std::decay_t<decltype(field)>>)
                {
                    m_columns << QLatin1String(name);
                    m_placeholders << QLatin1Char(':') + QLatin1String(name);
                }
            });
        QSqlQuery create(m_db);
        // The columns are declared without a type, so SQLite converts nothing on insert and keeps
        // each value in the storage class it was bound with. A column declared TEXT would turn a
        // bound integer 7 into '7' and hide a difference between the two writers.
        ASSERT_TRUE(create.exec(QStringLiteral("CREATE TABLE t (%1)").arg(m_columns.join(QLatin1Char(',')))));
        // For columns a and b this is "INSERT INTO t (a,b) VALUES (:a,:b)". It is kept as a member
        // so that the pointer from constData() stays valid during the test.
        m_insert = QStringLiteral("INSERT INTO t (%1) VALUES (%2)")
            .arg(m_columns.join(QLatin1Char(',')), m_placeholders.join(QLatin1Char(','))).toUtf8();
    }

    void TearDown() override
    {
        // The compiled statements go first, while the connection they belong to is still open.
        m_statements.clear();
        // Qt reports a connection as still in use if a QSqlDatabase handle to it is alive when it
        // is removed, so the member is emptied first. The name has to be free again for the next
        // test's SetUp.
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(kConnection);
    }

    // Each column of row `rowid` as its type and SQL literal.
    QStringList row(int rowid)
    {
        QStringList parts;
        // A column a holding the integer 7 is read as "integer 7" and the text as "text '7'", so
        // values that only look alike stay apart.
        for (const QString& column: m_columns)
            parts << QStringLiteral("typeof(%1) || ' ' || quote(%1)").arg(column);
        QSqlQuery select(m_db);
        EXPECT_TRUE(select.exec(QStringLiteral("SELECT %1 FROM t WHERE rowid = %2").arg(parts.join(','), QString::number(rowid))));
        QStringList values;
        // A missing row gives an empty list, which the size check in the test below turns into a
        // failure.
        if (!select.next())
            return values;
        for (int i = 0; i < m_columns.size(); ++i)
            values << m_columns[i] + QLatin1Char('=') + select.value(i).toString();
        return values;
    }

    static inline const QString kConnection = QStringLiteral("sqlite_statement_test");
    QSqlDatabase m_db;
    // Holds the address of m_db and is therefore declared after it: it is built later and
    // destroyed earlier.
    WmSqlStatementCache m_statements{&m_db};
    QStringList m_columns;
    QStringList m_placeholders;
    QByteArray m_insert;
};

using Records = ::testing::Types<ApiCameraData, ApiCameraAttributesData>;
TYPED_TEST_SUITE(SqliteStatementTest, Records);

TYPED_TEST(SqliteStatementTest, aRecordIsStoredAsQtSqlStoresIt)
{
    for (const bool empty: {false, true})
    {
        // Made once per pass and shared by both writers, because a second call would draw other
        // ids.
        const TypeParam record = recordOf<TypeParam>(empty);
        QSqlQuery byQt(this->m_db);
        ASSERT_TRUE(byQt.prepare(QString::fromUtf8(this->m_insert)));
        WmSql::bind(record, &byQt);
        ASSERT_TRUE(byQt.exec());
        // The row written by QtSql is the reference. The table has no key of its own, so the last
        // insert id is the rowid that row() looks for.
        const QStringList stored = this->row(int(byQt.lastInsertId().toLongLong()));
        ASSERT_EQ(this->m_columns.size(), stored.size());

        // Kept: the second run binds anew into the same statement.
        for (int run = 0; run < 2; ++run)
        {
            WmSqliteStatement* raw = this->m_statements.raw(this->m_insert.constData(), "test");
            ASSERT_NE(nullptr, raw);
            raw->bindRecord(record);
            ASSERT_TRUE(raw->exec("test"));
            // With every insert succeeding, the first pass fills rows 1 (QtSql), 2 and 3 (kept
            // statement), the second rows 4, 5 and 6. The rowid is not part of the compared text.
            EXPECT_EQ(stored, this->row(int(raw->lastInsertRowId()))) << "empty " << empty;
        }
    }
}

// Each column field as its name, the type of its SQL value and that value's bytes.
template<class T>
QStringList columnsOf(const T& record)
{
    QStringList columns;
    wmForEachField(record,
        [&columns](const char* name, const auto& field)
        {
            if constexpr (WmSql::isColumn<std::decay_t<decltype(field)>>)
            {
                const QVariant value = WmSql::toSqlValue(field);
                // The type name separates equal bytes of different types, and hex keeps zero bytes
                // visible in a failure message: a QString "12" ends in "QString:3132".
                columns << QStringLiteral("%1=%2:%3").arg(QLatin1String(name), QLatin1String(value.typeName()),
                    QString::fromLatin1(value.toByteArray().toHex()));
            }
        });
    return columns;
}

TYPED_TEST(SqliteStatementTest, aRowFillsARecordAsQtSqlFillsIt)
{
    // Both rows are written through QtSql, so only the reading differs below: first the full row,
    // then the empty one.
    for (const bool empty: {false, true})
    {
        QSqlQuery insert(this->m_db);
        ASSERT_TRUE(insert.prepare(QString::fromUtf8(this->m_insert)));
        WmSql::bind(recordOf<TypeParam>(empty), &insert);
        ASSERT_TRUE(insert.exec());
    }
    // Every column of a row as one SQL expression of its own type, named like the field.
    const auto allAs = [this](const QString& expression, const char* nameFormat)
    {
        QStringList parts;
        for (const QString& column: this->m_columns)
        {
            // A constant such as NULL has no marker to replace, and QString::arg would warn about
            // that.
            const QString value = expression.contains(QLatin1String("%1")) ? expression.arg(column) : expression;
            parts << QStringLiteral("%1 AS %2").arg(value, QString::fromLatin1(nameFormat).arg(column));
        }
        // Constants are selected from t as well, which yields one result row per stored row, hence
        // the two rows expected in each case.
        return QStringLiteral("SELECT %1 FROM t").arg(parts.join(QLatin1Char(',')));
    };
    const struct
    {
        const char* name;
        // Upper-casing changes the whole statement, but SQLite matches keywords, tables and
        // columns in either case, so what differs for the reader is the names of the result
        // columns.
        QString sql;
    } cases[] = {
        {"stored rows", allAs(QStringLiteral("%1"), "%1")},
        {"names in other case, quoted", allAs(QStringLiteral("%1"), "\"%1\"").toUpper()},
        {"NULL keeps every default", allAs(QStringLiteral("NULL"), "%1")},
        {"integers", allAs(QStringLiteral("7"), "%1")},
        {"reals", allAs(QStringLiteral("2.5"), "%1")},
        {"texts", allAs(QStringLiteral("'12'"), "%1")},
        {"BLOBs of an id's size", allAs(QStringLiteral("x'00112233445566778899aabbccddeeff'"), "%1")},
        {"short BLOBs", allAs(QStringLiteral("x'00ff'"), "%1")},
        {"no column of a field", QStringLiteral("SELECT 1 AS unrelated FROM t")},
    };
    for (const auto& testCase: cases)
    {
        SCOPED_TRACE(testCase.name);
        QSqlQuery byQt(this->m_db);
        ASSERT_TRUE(byQt.exec(testCase.sql)) << testCase.sql.toStdString();
        std::vector<TypeParam> expected;
        // Whatever QtSql makes of a mismatched value, such as a real read into an id, is the
        // expectation; no converted value is written out by hand.
        WmSql::fetchAll<TypeParam>(&byQt, &expected);
        ASSERT_EQ(2u, expected.size());

        std::vector<TypeParam> filled;
        ASSERT_EQ(ErrorCode::ok,
            db::fetchFiltered<TypeParam>(this->m_statements, testCase.sql, WmUuid(), &filled, "test"));
        ASSERT_EQ(expected.size(), filled.size());
        for (size_t i = 0; i < expected.size(); ++i)
        {
            // Compared as text so that a failure prints the names and values of the columns.
            EXPECT_EQ(columnsOf(expected[i]).join(QLatin1Char(' ')).toStdString(),
                columnsOf(filled[i]).join(QLatin1Char(' ')).toStdString()) << "row " << i;
        }
    }
}

TEST(SqliteStatementRows, aLookUpReadsItsRowsAndFailsCleanlyOnBadSql)
{
    const QString connection = QStringLiteral("sqlite_statement_rows");
    {
        // The inner block ends the life of the cache and the handle before the connection is
        // removed by name.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(QStringLiteral(":memory:"));
        ASSERT_TRUE(db.open());
        QSqlQuery(db).exec(QStringLiteral("CREATE TABLE t (guid BLOB, n INTEGER, s TEXT)"));
        WmSqlStatementCache statements(&db);
        const WmUuid id = WmUuid::createUuid();
        // 1 << 40 has only zeros in its low 32 bits, so a value cut to an int on the way in or out
        // would read back as 0.
        ASSERT_EQ(ErrorCode::ok, db::execStatement(statements, "INSERT INTO t VALUES (:guid, :n, :s)", "test",
            std::pair{":guid", id}, std::pair{":n", qint64(1) << 40}, std::pair{":s", QStringLiteral("\u00e9t\u00e9")}));

        // Placeholders count from 1 and result columns from 0: bind(1, ...) fills the "?", uuid(0)
        // reads guid.
        WmSqliteStatement* select = statements.raw("SELECT guid, n, s, NULL FROM t WHERE guid = ?", "test");
        ASSERT_NE(nullptr, select);
        for (const bool present: {true, false})
        {
            // Bound without a copy: the value lives until the run ends.
            const WmUuid looked = present ? id : WmUuid::createUuid();
            select->bind(1, looked);
            // Starts as true so that next() has to clear it; this is what tells "no row" from an
            // error.
            bool failed = true;
            ASSERT_EQ(present, select->next("test", &failed));
            EXPECT_FALSE(failed);
            if (present)
            {
                EXPECT_EQ(id, select->uuid(0));
                EXPECT_EQ(qint64(1) << 40, select->int64(1));
                EXPECT_EQ(QStringLiteral("\u00e9t\u00e9"), select->text(2));
                EXPECT_TRUE(select->isNull(3));
                EXPECT_FALSE(select->next("test", &failed));
            }
            // Ends the run while `looked` is still in scope and before the next pass binds the
            // statement again.
            select->done();
        }
        EXPECT_EQ(nullptr, statements.raw("SELECT FROM nowhere", "test"));
        statements.clear();
    }
    QSqlDatabase::removeDatabase(connection);
}

} // namespace
