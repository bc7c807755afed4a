// A connection of SQLite's own C interface to a database file, for the tests that look at
// what SQLite does beneath QtSql: statements run, and their first value read back.
// Not thread-safe; closes the connection on destruction.
#pragma once

#include <QtCore/QString>
#include <QtCore/QtGlobal>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace test {

class RawSqliteConnection
{
public:
    explicit RawSqliteConnection(const QString& fileName)
    {
        if (sqlite3_open(fileName.toUtf8().constData(), &m_db) != SQLITE_OK)
            ADD_FAILURE() << "can't open " << fileName.toStdString();
    }
    ~RawSqliteConnection() { sqlite3_close(m_db); }

    RawSqliteConnection(const RawSqliteConnection&) = delete;
    RawSqliteConnection& operator=(const RawSqliteConnection&) = delete;

    sqlite3* handle() const { return m_db; }

    int exec(const std::string& sql) { return sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr); }

    qint64 value(const std::string& sql)
    {
        sqlite3_stmt* statement = nullptr;
        qint64 result = -1;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK
            && sqlite3_step(statement) == SQLITE_ROW)
        {
            result = sqlite3_column_int64(statement, 0);
        }
        sqlite3_finalize(statement);
        return result;
    }

    std::string text(const std::string& sql)
    {
        sqlite3_stmt* statement = nullptr;
        std::string result;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK
            && sqlite3_step(statement) == SQLITE_ROW)
        {
            result = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        }
        sqlite3_finalize(statement);
        return result;
    }

private:
    sqlite3* m_db = nullptr;
};

} // namespace test
