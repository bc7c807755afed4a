// WmChangeGate: whether this server still takes changes to its database. It closes for
// good when the database is about to be replaced at a later start (a restore image was
// written; a peer's restore was announced, so this server will take the restored data
// when it meets that peer; or a peer restored later was met and this server restarts to
// take the system's data): a change committed after that would be answered and then lost
// with the replaced file, so it is refused instead, with the reason the gate was closed for.
//
// Ownership: a member of the database manager, so a new manager starts open. Threading:
// any thread; its own mutex is a leaf (taken under any of the documented locks).
#pragma once

#include <QtCore/QString>

#include <mutex>

namespace ec2 {

class WmChangeGate
{
public:
    // Keeps the first reason: the replacement it names is the one the restart takes.
    void close(const QString& reason);
    bool isOpen() const;
    // Empty while open.
    QString reason() const;

private:
    mutable std::mutex m_mutex;
    bool m_closed = false;
    QString m_reason;
};

} // namespace ec2
