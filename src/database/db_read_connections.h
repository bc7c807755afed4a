// WmDbReadConnections: the read-only SQLite connections over the server database on which
// queries run beside the writer. The file is in write-ahead-log mode, so a reader sees the
// last committed state and neither waits for a commit nor delays one; each borrowed
// connection runs its reader inside one read transaction, so a reader that joins several
// statements sees one snapshot.
//
// Ownership: owned by the database manager; owns its connections (and their statement
// caches) and removes them from Qt's registry when closed. A Lease lives on the stack.
//
// Threading: any thread. A connection is used by one thread at a time (the one holding its
// lease); the pool's own state is guarded by m_mutex. close() waits for every lease to be
// returned; acquire() answers null while the pool is closed (the caller then reads on the
// writer's connection under the database lock) and waits while all connections are lent.
#pragma once

#include "database/db_query.h"

#include <QtCore/QString>
#include <QtSql/QSqlDatabase>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace ec2 {

class WmDbReadConnections
{
public:
    struct Connection
    {
        QString name;
        QSqlDatabase database;
        std::unique_ptr<WmSqlStatementCache> statements;
    };

    // A borrowed connection with its read transaction open; returned on destruction.
    class Lease
    {
    public:
        explicit Lease(WmDbReadConnections* pool);
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

        Connection* connection() const { return m_connection; }

    private:
        WmDbReadConnections* m_pool;
        Connection* m_connection = nullptr;
    };

    // Closes the pool for its lifetime and opens it again over the same file, when it was open.
    class Pause
    {
    public:
        explicit Pause(WmDbReadConnections* pool);
        ~Pause();
        Pause(const Pause&) = delete;
        Pause& operator=(const Pause&) = delete;

    private:
        WmDbReadConnections* m_pool;
        QString m_fileName;
    };

    explicit WmDbReadConnections(int maxConnections = kDefaultMaxConnections);
    ~WmDbReadConnections();

    WmDbReadConnections(const WmDbReadConnections&) = delete;
    WmDbReadConnections& operator=(const WmDbReadConnections&) = delete;

    // Lends connections over `fileName` from now on (opened on first use).
    void open(const QString& fileName);
    // Waits until every lease is back, closes every connection and lends none until the
    // next open(); for the work that needs the writer's connection to be the only one.
    void close();
    bool isOpen() const;
    // How many connections exist now (lent or idle).
    int connectionCount() const;

    static constexpr int kDefaultMaxConnections = 8;

private:
    Connection* acquire();
    void release(Connection* connection);
    std::unique_ptr<Connection> openConnection(const QString& fileName);
    static void closeConnection(std::unique_ptr<Connection> connection);

    const int m_maxConnections;
    mutable std::mutex m_mutex;
    std::condition_variable m_returned;
    QString m_fileName; // empty: closed
    int m_generation = 0; // names connections uniquely across reopenings
    int m_opened = 0;
    int m_lent = 0;
    std::vector<std::unique_ptr<Connection>> m_idle;
};

} // namespace ec2
