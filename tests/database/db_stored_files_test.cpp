// Stored files: writing, reading, listing folders, and the copy of the database file.
#include "database_fixture.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <algorithm>

using namespace ec2;
using test::DatabaseTest;

namespace {

// Files are written as transactions, as opposed to direct calls of a writer, and read back through
// the queries of the manager. The helpers keep the locking and the sorting out of the tests.
class StoredFilesTest: public DatabaseTest
{
protected:
    void SetUp() override
    {
        DatabaseTest::SetUp();
        // A new database holds default sounds; these tests count their own files only.
        ASSERT_TRUE(QSqlQuery(manager->db()).exec(QStringLiteral("DELETE FROM vms_storedFiles")));
    }

    ErrorCode store(const QString& path, const QByteArray& data)
    {
        ApiStoredFileData file;
        file.path = path;
        file.data = data;
        return write([&](WmDbManager& db) { return db.executeTransactionInternal(
            WmTransaction<ApiStoredFileData>(ApiCommand::addStoredFile, file)); });
    }

    // Holds the lock of the manager for the whole query, since doQueryNoLock is called directly. A
    // failure is only recorded, because a fatal assertion cannot be used in a function that
    // returns a value; the caller then gets whatever is in out.
    template<class Out>
    Out query(const QString& path)
    {
        QWriteLocker lock(&manager->lock());
        Out out{};
        EXPECT_EQ(manager->doQueryNoLock(ApiStoredFilePath(path), out), ErrorCode::ok);
        return out;
    }

    QStringList list(const QString& folder)
    {
        QStringList names;
        for (const ApiStoredFilePath& entry: query<ApiStoredDirContents>(folder))
            names.append(entry.path);
        // Sorted so that the tests do not depend on the order of the rows; expected lists must
        // therefore be written in sorted order.
        names.sort();
        return names;
    }

    // The files of the test directory other than the database and its companions.
    QStringList otherFiles()
    {
        // The System filter is needed to list links whose target does not exist, and Hidden to
        // catch leftovers whose names start with a dot.
        QStringList names = QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        names.erase(std::remove_if(names.begin(), names.end(),
            [](const QString& name) { return name.startsWith(QLatin1String("ecs.sqlite")); }), names.end());
        return names;
    }

    // The size comes back through a pointer so that a test can see whether a refused copy left it
    // alone.
    ErrorCode dumpTo(const QString& path, qint64* size)
    {
        return manager->doQuery(ApiStoredFilePath(path), *size);
    }
};

} // namespace

TEST_F(StoredFilesTest, WrittenReadReplacedAndRemoved)
{
    ASSERT_EQ(store(QStringLiteral("sounds/a.mp3"), "first"), ErrorCode::ok);
    // A file with no data is still a stored file and counts in the lists below.
    ASSERT_EQ(store(QStringLiteral("sounds/b.mp3"), QByteArray()), ErrorCode::ok);
    ApiStoredFileData update;
    update.path = QStringLiteral("sounds/a.mp3");
    // The length is given because the data starts with a zero byte, where a plain string
    // constructor would stop: two control bytes and six letters make 8.
    update.data = QByteArray("\0\x01second", 8);
    ASSERT_EQ(write([&](WmDbManager& db) { return db.executeTransactionInternal(
        WmTransaction<ApiStoredFileData>(ApiCommand::updateStoredFile, update)); }), ErrorCode::ok);

    EXPECT_EQ(query<ApiStoredFileData>(update.path), update);
    const ApiStoredFileDataList one = query<ApiStoredFileDataList>(update.path);
    EXPECT_EQ(one, ApiStoredFileDataList{update});
    EXPECT_EQ(query<ApiStoredFileDataList>(QString()).size(), 2u);

    ApiStoredFileData missing;
    // Filled beforehand and queried directly, as the query helper starts from an empty record and
    // could not show that the data is left untouched.
    missing.data = "kept";
    {
        QWriteLocker lock(&manager->lock());
        EXPECT_EQ(manager->doQueryNoLock(ApiStoredFilePath(QStringLiteral("none")), missing), ErrorCode::ok);
    }
    EXPECT_EQ(missing.path, QStringLiteral("none"));
    EXPECT_EQ(missing.data, QByteArray("kept")) << "a missing file leaves the data as it was";

    // The second path has no row, and its removal must be ok as well.
    for (const QString& path: {update.path, QStringLiteral("never stored")})
    {
        EXPECT_EQ(write([&](WmDbManager& db) { return db.executeTransactionInternal(
            WmTransaction<ApiStoredFilePath>(ApiCommand::removeStoredFile, ApiStoredFilePath(path))); }), ErrorCode::ok);
    }
    EXPECT_EQ(query<ApiStoredFileDataList>(QString()).size(), 1u);
    EXPECT_TRUE(query<ApiStoredFileData>(update.path).data.isEmpty());
}

TEST_F(StoredFilesTest, ListingAFolder)
{
    // The paths come in pairs that a careless match would mix up: in a LIKE pattern, % would let
    // "50%" take "50%x/y", _ would let "a_b" take "axb/v", and ASCII case would not tell "a" from
    // "A".
    for (const char* path: {"a/one", "a/two", "a/sub/deep", "ab/other", "A/upper", "b", "50%/x", "50%x/y", "5/z",
             "a_b/u", "axb/v", "it's/q", "\xd0\xb4\xd0\xb8\xd1\x81\xd0\xba/\xf0\x9f\x94\x8a"})
    {
        ASSERT_EQ(store(QString::fromUtf8(path), "x"), ErrorCode::ok) << path;
    }
    struct Case
    {
        const char* folder;
        QStringList expected;
    };
    // Names come back relative to the folder, and deeper files are left out: "a" gives one and
    // two, but nothing for a/sub/deep. A slash at the end changes nothing, and "%" is only a
    // folder name that does not exist.
    const Case cases[] = {
        {"a", {"one", "two"}},
        {"a/", {"one", "two"}},
        {"a/sub", {"deep"}},
        {"A", {"upper"}},
        {"50%", {"x"}},
        {"5", {"z"}},
        {"a_b", {"u"}},
        {"it's", {"q"}},
        {"\xd0\xb4\xd0\xb8\xd1\x81\xd0\xba", {QString::fromUtf8("\xf0\x9f\x94\x8a")}},
        {"%", {}},
        {"missing", {}},
    };
    for (const Case& c: cases)
        EXPECT_EQ(list(QString::fromUtf8(c.folder)), c.expected) << c.folder;

    QStringList everything = list(QString());
    EXPECT_EQ(everything.size(), 13) << "the empty folder lists every stored path whole";
    EXPECT_TRUE(everything.contains(QStringLiteral("a/sub/deep")));
}

TEST_F(StoredFilesTest, DatabaseCopiedToANewFile)
{
    ASSERT_EQ(store(QStringLiteral("before"), "in the copy"), ErrorCode::ok);
    const QString target = dir.filePath(QStringLiteral("copy.sqlite"));
    qint64 size = -1;
    ASSERT_EQ(dumpTo(target, &size), ErrorCode::ok);
    EXPECT_EQ(size, QFileInfo(target).size());
    EXPECT_GT(size, 0);

    // The database answers as before, and the copy is a database with the change in it.
    ASSERT_EQ(store(QStringLiteral("after"), "not in the copy"), ErrorCode::ok);
    EXPECT_EQ(query<ApiStoredFileDataList>(QString()).size(), 2u);
    {
        // The connection and its query live in this block so that both are gone before
        // removeDatabase is called, which must not happen while they are in use.
        QSqlDatabase copy = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("copy"));
        copy.setDatabaseName(target);
        ASSERT_TRUE(copy.open());
        QSqlQuery rows(copy);
        ASSERT_TRUE(rows.exec(QStringLiteral("SELECT path FROM vms_storedFiles")));
        ASSERT_TRUE(rows.next());
        EXPECT_EQ(rows.value(0).toString(), QStringLiteral("before"));
        // The file stored after the copy must be in the live database only, so the copy has a
        // single row.
        EXPECT_FALSE(rows.next());
    }
    QSqlDatabase::removeDatabase(QStringLiteral("copy"));
}

TEST_F(StoredFilesTest, DatabaseCopyRefusedWithoutLeavingAFile)
{
    QDir(dir.path()).mkdir(QStringLiteral("folder"));
    const QString existing = dir.filePath(QStringLiteral("existing"));
    {
        QFile file(existing);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("precious");
    }
    const QString dangling = dir.filePath(QStringLiteral("dangling"));
    // A check for existence follows the link and finds nothing, so writing to it would create the
    // target "nowhere"; its absence is tested below.
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("nowhere")), dangling));
    struct Case
    {
        const char* name;
        QString target;
    };
    const Case cases[] = {
        {"an existing file", existing},
        {"a link to nothing", dangling},
        {"a folder", dir.filePath(QStringLiteral("folder"))},
        {"a missing folder", dir.filePath(QStringLiteral("missing/copy.sqlite"))},
    };
    const QStringList before = otherFiles();
    for (const Case& c: cases)
    {
        // A value no refusal may change: the size is set only when a copy was made.
        qint64 size = 42;
        EXPECT_EQ(dumpTo(c.target, &size), ErrorCode::ioError) << c.name;
        EXPECT_EQ(size, 42) << c.name;
        EXPECT_EQ(otherFiles(), before) << c.name;
    }
    QFile file(existing);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("precious"));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("nowhere"))));
    // The listing compared in the loop covers only the top of the test directory, so the inside of
    // the folder is checked here.
    EXPECT_TRUE(QDir(dir.filePath(QStringLiteral("folder"))).isEmpty(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));

    // After four refused copies the manager must still accept writes and answer queries.
    ASSERT_EQ(store(QStringLiteral("still"), "works"), ErrorCode::ok);
    EXPECT_EQ(query<ApiStoredFileData>(QStringLiteral("still")).data, QByteArray("works"));
}
