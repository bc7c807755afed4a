/*
 * Lends read-only SQLite connections to readers, up to a fixed number at once. A Lease takes an
 * idle connection or opens one, keeps a read transaction around the reader's work and hands the
 * connection back. Closing clears the file name, which turns new and waiting readers away, then
 * waits for every lent connection; a thread that holds a Lease must therefore not close or pause
 * the pool. One mutex guards the file name, the idle list and the lent count.
 */
#include "db_read_connections.h"

#include "common/log/wm_log.h"

#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <algorithm>

namespace ec2 {

namespace {

// BEGIN and COMMIT from the connection's statement cache: every reader runs both, and
// compiling them again each time cost more than many a reader's own query.
bool runCached(WmDbReadConnections::Connection* connection, const QString& sql, QString* error)
{
    // When the statement does not compile, error stays empty, as the cache has already logged the
    // reason.
    QSqlQuery* query = connection->statements->get(sql, "WmDbReadConnections");
    if (!query)
        return false;
    if (!query->exec())
    {
        *error = query->lastError().text();
        return false;
    }
    query->finish();
    return true;
}

} // namespace

WmDbReadConnections::Lease::Lease(WmDbReadConnections* pool):
    m_pool(pool),
    m_connection(pool->acquire())
{
    // One snapshot for the whole reader; without it each statement would see its own.
    QString error;
    // A plain BEGIN is deferred: the snapshot starts with the first read, not here. The connection
    // is null when the pool is closed or the file can't be opened.
    if (m_connection && !runCached(m_connection, QStringLiteral("BEGIN"), &error))
        WM_WARNING(QStringLiteral("WmDbReadConnections: can't begin a read transaction: %1").arg(error));
}

WmDbReadConnections::Lease::~Lease()
{
    if (!m_connection)
        return;
    // Nothing was written: ending the read transaction only releases the snapshot.
    QString error;
    if (!runCached(m_connection, QStringLiteral("COMMIT"), &error))
        m_connection->database.rollback();
    m_pool->release(m_connection);
}

WmDbReadConnections::Pause::Pause(WmDbReadConnections* pool):
    m_pool(pool)
{
    {
        // The name is copied before close() clears it, and the lock is dropped first because
        // close() takes the same mutex. An empty name means the pool was closed already, and the
        // destructor then leaves it so.
        std::lock_guard<std::mutex> lock(pool->m_mutex);
        m_fileName = pool->m_fileName;
    }
    pool->close();
}

WmDbReadConnections::Pause::~Pause()
{
    if (!m_fileName.isEmpty())
        m_pool->open(m_fileName);
}

WmDbReadConnections::WmDbReadConnections(int maxConnections):
    m_maxConnections(std::max(1, maxConnections))
{
}

WmDbReadConnections::~WmDbReadConnections()
{
    close();
}

void WmDbReadConnections::open(const QString& fileName)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fileName = fileName;
    ++m_generation;
}

void WmDbReadConnections::close()
{
    std::vector<std::unique_ptr<Connection>> closing;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_fileName.clear();
        m_returned.notify_all(); // waiters for a free connection give up
        m_returned.wait(lock, [this]() { return m_lent == 0; });
        // Taken out under the lock but closed after it, so that closing files does not hold up
        // other callers.
        closing.swap(m_idle);
    }
    for (std::unique_ptr<Connection>& connection: closing)
        closeConnection(std::move(connection));
}

bool WmDbReadConnections::isOpen() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_fileName.isEmpty();
}

int WmDbReadConnections::connectionCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lent + static_cast<int>(m_idle.size());
}

WmDbReadConnections::Connection* WmDbReadConnections::acquire()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Each wake-up checks everything again, since the pool may have closed or another thread may
    // have taken the returned connection.
    for (;;)
    {
        if (m_fileName.isEmpty())
            return nullptr;
        if (!m_idle.empty())
        {
            Connection* connection = m_idle.back().release();
            m_idle.pop_back();
            ++m_lent;
            return connection;
        }
        // No connection is idle at this point, so m_lent is the total and the limit holds for open
        // connections too.
        if (m_lent < m_maxConnections)
            break;
        m_returned.wait(lock);
    }
    // Counted before opening; a failure takes the count back and wakes the waiters, among them a
    // close() waiting for zero.
    ++m_lent;
    std::unique_ptr<Connection> connection = openConnection(m_fileName);
    if (!connection)
    {
        --m_lent;
        m_returned.notify_all();
        return nullptr;
    }
    return connection.release();
}

void WmDbReadConnections::release(Connection* connection)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_idle.emplace_back(connection);
    --m_lent;
    m_returned.notify_all();
}

std::unique_ptr<WmDbReadConnections::Connection> WmDbReadConnections::openConnection(const QString& fileName)
{
    auto connection = std::make_unique<Connection>();
    // addDatabase replaces a connection of the same name, so names must not repeat: with
    // m_generation 2 and m_opened 3, the next is ec2_read_2_4.
    connection->name = QStringLiteral("ec2_read_%1_%2").arg(m_generation).arg(++m_opened);
    connection->database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection->name);
    connection->database.setDatabaseName(fileName);
    // A reader waits out the short moments a checkpoint or recovery holds the file.
    connection->database.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    if (!connection->database.open())
    {
        WM_WARNING(QStringLiteral("WmDbReadConnections: can't open %1: %2")
            .arg(fileName, connection->database.lastError().text()));
        closeConnection(std::move(connection));
        return nullptr;
    }
    QSqlQuery pragma(connection->database);
    // Readers never write, whatever a reader's statement says.
    if (!pragma.exec(QStringLiteral("PRAGMA query_only = ON")))
    {
        WM_WARNING(QStringLiteral("WmDbReadConnections: can't make %1 read-only: %2")
            .arg(fileName, pragma.lastError().text()));
        // The query must let go of the connection before it is closed and removed.
        pragma = QSqlQuery();
        closeConnection(std::move(connection));
        return nullptr;
    }
    pragma = QSqlQuery();
    connection->statements = std::make_unique<WmSqlStatementCache>(&connection->database);
    return connection;
}

void WmDbReadConnections::closeConnection(std::unique_ptr<Connection> connection)
{
    // The name is copied because removeDatabase needs it after the Connection is gone. Statements
    // go before the database closes, and the QSqlDatabase object before the removal, since Qt
    // expects no user of the connection by then.
    const QString name = connection->name;
    connection->statements.reset();
    connection->database.close();
    connection.reset();
    QSqlDatabase::removeDatabase(name);
}

} // namespace ec2
