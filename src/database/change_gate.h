// WmChangeGate: whether this server still takes changes to its database. It closes when the
// database is about to be replaced at a later start: for good when that start is this
// server's own (a restore image was written, or a peer restored later was met and this
// server restarts to take the system's data), and for a bounded time when a peer announced
// its restore (this server takes the restored data when it meets that peer, which restarts
// it; should the peer not come back within the bound, the gate opens again by itself and
// says so in the log). A change committed while the gate is closed would be answered and then
// lost with the replaced file, so it is refused instead, with the reason the gate was closed
// for. (What a server answers after a restore it did not hear of is kept: it replays its own
// changes made after the restore's moment when it takes the restored data.)
//
// Ownership: a member of the database manager, so a new manager starts open. Threading:
// any thread; its own mutex is a leaf (taken under any of the documented locks; nothing but
// the log is called under it).
#pragma once

#include <QtCore/QString>

#include <chrono>
#include <mutex>

namespace ec2 {

class WmChangeGate
{
public:
    using Clock = std::chrono::steady_clock;

    // Closes for good. A closing for good keeps its reason (the replacement it names is
    // the one the restart takes); it outlasts a bounded one and takes its reason.
    void close(const QString& reason);
    // Closes until `bound` has passed, unless the gate is closed already; `reopenNote` says,
    // in the log line of the reopening, why it reopened.
    void closeFor(const QString& reason, std::chrono::milliseconds bound, const QString& reopenNote);
    // Opens a bounded closing whose time is up (logged at warning level); true when it did.
    // Every look at the gate does it too, so no change is taken before the line is written.
    bool reopenIfDue();

    bool isOpen();
    // Empty while open.
    QString reason();

private:
    mutable std::mutex m_mutex;
    bool m_closed = false;
    bool m_forGood = false;
    Clock::time_point m_reopenAt;
    QString m_reason;
    QString m_reopenNote;
};

} // namespace ec2
