/*
 * Checks the helpers that turn ids into SQL and query results into nested objects. Filter clauses
 * carry a placeholder, and fetchFiltered binds the id to it on each call through a statement
 * cache. The merge helpers then walk parents and children side by side in one pass, so both must
 * come sorted by the parent's id. The database tests use private in-memory SQLite connections,
 * whose queries and caches must be gone before the connection is removed.
 */
#include "database/db_query.h"

#include "common/api/api_resource_data.h"

#include <gtest/gtest.h>

#include <QtCore/QUuid>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <vector>

using namespace ec2;

namespace {

// Ids that differ only in the last byte, so their order follows from that byte alone.
WmUuid idWithLastByte(unsigned char last)
{
    QByteArray bytes(16, '\x11');
    bytes[15] = char(last);
    return WmUuid::fromRfc4122(bytes);
}

struct Child
{
    WmUuid value;
};
// The owner's id is needed only while merging. Storing such an object in a vector of Child keeps
// the base part and drops ownerId.
struct ChildWithRef: Child
{
    WmUuid ownerId;
};
struct Parent
{
    WmUuid id;
    std::vector<Child> children;
    std::vector<WmUuid> ids;
};

} // namespace

TEST(DbQuery, GuidLiteralAndFilter)
{
    const WmUuid id = WmUuid::fromString(QStringLiteral("{00112233-4455-6677-8899-aabbccddeeff}"));
    EXPECT_EQ(guidToSqlString(id), QStringLiteral("x'00112233445566778899aabbccddeeff'"));
    // The id is bound, never written into the text: one statement serves every id.
    EXPECT_EQ(idFilterClause("WHERE r.guid = %1", id), QStringLiteral("WHERE r.guid = :filterId"));
    // A null id gives no clause at all, so the same query text without a filter reads every row.
    EXPECT_EQ(idFilterClause("WHERE r.guid = %1", WmUuid()), QString());
}

// A filtered reader over a real SQLite connection and its statement cache: each id finds
// its own rows through the one cached statement, the null id every row, and a statement
// that does not compile is an error.
TEST(DbQuery, FetchFilteredBindsTheIdOfEachCall)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fetch_filtered"));
    // The in-memory database lives only as long as this connection, so the test leaves no file
    // behind.
    db.setDatabaseName(QStringLiteral(":memory:"));
    ASSERT_TRUE(db.open());
    {
        WmSqlStatementCache statements(&db);
        QSqlQuery setup(db);
        ASSERT_TRUE(setup.exec(QStringLiteral("CREATE TABLE statuses (guid BLOB, status INTEGER)")));
        const WmUuid a = idWithLastByte(1), b = idWithLastByte(2);
        for (const auto& row: {std::pair{a, 1}, std::pair{b, 2}})
        {
            setup.prepare(QStringLiteral("INSERT INTO statuses VALUES (?, ?)"));
            setup.addBindValue(row.first.toRfc4122());
            setup.addBindValue(row.second);
            ASSERT_TRUE(setup.exec());
        }
        const auto read = [&](const WmUuid& id, ApiResourceStatusDataList* out)
        {
            // The clause is either "WHERE guid = :filterId" or empty, so the cache sees just two
            // different texts however many ids are read.
            const QString sql = QStringLiteral("SELECT guid as id, status FROM statuses %1 ORDER BY guid")
                .arg(idFilterClause("WHERE guid = %1", id));
            return db::fetchFiltered<ApiResourceStatusData>(statements, sql, id, out, "read");
        };
        // Reading a, then b, then a again shows that an id bound earlier does not stick to the
        // cached statement. The last byte 3 belongs to no row and must give an empty list, not an
        // error.
        const struct
        {
            WmUuid id;
            std::vector<int> statuses;
        } cases[] = {{a, {1}}, {b, {2}}, {WmUuid(), {1, 2}}, {idWithLastByte(3), {}}, {a, {1}}};
        for (const auto& item: cases)
        {
            ApiResourceStatusDataList rows;
            ASSERT_EQ(ErrorCode::ok, read(item.id, &rows)) << item.id.toString().toStdString();
            std::vector<int> statuses;
            for (const ApiResourceStatusData& row: rows)
                statuses.push_back(int(row.status));
            EXPECT_EQ(item.statuses, statuses) << item.id.toString().toStdString();
        }
        ApiResourceStatusDataList none;
        EXPECT_EQ(ErrorCode::dbError, db::fetchFiltered<ApiResourceStatusData>(statements,
            QStringLiteral("SELECT nothing FROM nowhere"), a, &none, "read"));
        // A row that fails to step (abs() of the smallest integer overflows) fails the whole
        // read, though the rows before it were read: no partial list passes as the answer.
        ApiResourceStatusDataList partial;
        EXPECT_EQ(ErrorCode::dbError, db::fetchFiltered<ApiResourceStatusData>(statements,
            QStringLiteral("SELECT guid AS id, CASE WHEN status > 1 THEN abs(-9223372036854775807 - 1) ELSE status END "
                           "AS status FROM statuses"),
            WmUuid(), &partial, "read"));
        // The row with status 1 was read before the one with status 2 hit the overflow. The output
        // list is not emptied on failure, so callers must look at the error code first.
        EXPECT_EQ(1u, partial.size());
        // The statement was reset: the next read runs it from its start.
        ApiResourceStatusDataList again;
        ASSERT_EQ(ErrorCode::ok, read(b, &again));
        ASSERT_EQ(1u, again.size());
        EXPECT_EQ(2, int(again.front().status));
    }
    db.close();
    // The variable is a handle to the connection as well, so it has to be reset before the
    // connection is removed.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("fetch_filtered"));
}

TEST(DbQuery, MergeObjectListData)
{
    // The last bytes 0x7f and 0x80 sit on both sides of the sign bit: as signed chars 0x80 would
    // come first, and the merge would lose children.
    const WmUuid a = idWithLastByte(0x01), b = idWithLastByte(0x7f), c = idWithLastByte(0x80);
    struct Case
    {
        const char* name;
        std::vector<WmUuid> parents;
        std::vector<WmUuid> childKeys;
        std::vector<int> expectedCounts; // children attached to each parent
    };
    // In the first case a gets one child, b has no parent and is passed over, and c gets two. In
    // the second, the child of c moves the walk beyond a, and as it never goes back, the later
    // child of a is dropped without an error.
    const Case cases[] = {
        {"skips a child without parent, keeps order", {a, c}, {a, b, c, c}, {1, 2}},
        {"children out of order lose the earlier parent", {a, c}, {c, a}, {0, 1}},
        {"no children", {a, c}, {}, {0, 0}},
        {"no parents", {}, {a}, {}},
        {"bytes above 0x7f sort after those below", {b, c}, {b, c}, {1, 1}},
    };
    for (const Case& test: cases)
    {
        std::vector<Parent> parents;
        for (const WmUuid& id: test.parents)
            parents.push_back(Parent{id, {}, {}});
        std::vector<ChildWithRef> children;
        for (size_t i = 0; i < test.childKeys.size(); ++i)
            children.push_back(ChildWithRef{{idWithLastByte(0xA0 + i)}, test.childKeys[i]});

        mergeObjectListData(parents, children, &Parent::children, &ChildWithRef::ownerId);

        std::vector<int> counts;
        for (const Parent& parent: parents)
            counts.push_back(int(parent.children.size()));
        EXPECT_EQ(counts, test.expectedCounts) << test.name;
    }
}

// The merge appends: the child 9 that was already there stays first, and 3 comes before 2 as in
// the input, so children are not sorted within a parent. This form takes a function that is called
// once for each matched pair.
TEST(DbQuery, MergeKeepsChildOrderAfterExistingItems)
{
    const WmUuid a = idWithLastByte(1);
    std::vector<Parent> parents{Parent{a, {Child{idWithLastByte(9)}}, {}}};
    const std::vector<ChildWithRef> children{{{idWithLastByte(3)}, a}, {{idWithLastByte(2)}, a}};
    int calls = 0;
    mergeObjectListData(parents, children, &Parent::id, &ChildWithRef::ownerId,
        [&](Parent& parent, const ChildWithRef& child) { ++calls; parent.children.push_back(child); });
    ASSERT_EQ(parents[0].children.size(), 3u);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(parents[0].children[1].value, idWithLastByte(3));
    EXPECT_EQ(parents[0].children[2].value, idWithLastByte(2));
}

TEST(DbQuery, MergeIdListData)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("merge_ids"));
    db.setDatabaseName(QStringLiteral(":memory:"));
    ASSERT_TRUE(db.open());
    {
        QSqlQuery setup(db);
        ASSERT_TRUE(setup.exec(QStringLiteral("CREATE TABLE links (owner BLOB, target BLOB)")));
        const WmUuid a = idWithLastByte(1), b = idWithLastByte(2), c = idWithLastByte(3);
        // Parent b is left out of the list below, so its link must be skipped. The links of a are
        // inserted as c, then b, an order that differs from the order of the ids.
        for (const auto& link: {std::pair{a, c}, std::pair{a, b}, std::pair{b, a}, std::pair{c, c}})
        {
            setup.prepare(QStringLiteral("INSERT INTO links VALUES (?, ?)"));
            setup.addBindValue(link.first.toRfc4122());
            setup.addBindValue(link.second.toRfc4122());
            ASSERT_TRUE(setup.exec());
        }

        std::vector<Parent> parents{Parent{a, {}, {}}, Parent{c, {}, {}}};
        QSqlQuery query(db);
        // The helper finds its columns by the names id and parentId; here parentId carries the
        // target that is collected. Ordering by rowid within an owner keeps the order of
        // insertion.
        ASSERT_TRUE(query.exec(QStringLiteral("SELECT owner as id, target as parentId FROM links ORDER BY owner, rowid")));
        EXPECT_TRUE(mergeIdListData(&query, parents, &Parent::ids));
        EXPECT_EQ(parents[0].ids, (std::vector<WmUuid>{c, b}));
        EXPECT_EQ(parents[1].ids, (std::vector<WmUuid>{c}));

        QSqlQuery unordered(db);
        ASSERT_TRUE(unordered.exec(QStringLiteral("SELECT owner as id, target as parentId FROM links ORDER BY owner DESC")));
        std::vector<Parent> again{Parent{a, {}, {}}, Parent{c, {}, {}}};
        // Unlike mergeObjectListData, which silently drops children that come too late, this merge
        // reports rows in the wrong order by returning false.
        EXPECT_FALSE(mergeIdListData(&unordered, again, &Parent::ids));

        QSqlQuery noColumn(db);
        ASSERT_TRUE(noColumn.exec(QStringLiteral("SELECT owner as id FROM links")));
        // A result without the parentId column is refused as well.
        EXPECT_FALSE(mergeIdListData(&noColumn, again, &Parent::ids));
    }
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("merge_ids"));
}
