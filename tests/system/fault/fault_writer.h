// FaultWriter: a thread that keeps changing objects through one server of a fault test and
// records every write: the object, the value (unique to the write), when it was sent and,
// when the server answered it 200 without an error, when that answer came. It follows the
// server to its new address after a restart.
//
// Ownership: it owns its thread and HTTP client. Threading: the test thread starts,
// stops and reads it; the records are its own until stop() returns.
#pragma once

#include "fault_object.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QUrl>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace test::fault {

struct WriteRecord
{
    QString object; // FaultObject::key()
    QString value;
    qint64 sentMs = 0;
    // -1 without a 200 answer (no answer, an error, a time-out): the write may have taken
    // effect, at any time after it was sent, or not at all.
    qint64 answeredMs = -1;
};

class FaultWriter
{
public:
    struct Options
    {
        QString name;                // in every value it writes
        std::function<QUrl()> server; // the server's current address; any thread
        QString password;            // the administrator's
        std::vector<FaultObject> objects;
        quint32 seed = 0;
        int pauseMs = 50;           // between writes, on average
        int answerTimeoutMs = 5000; // a stopped server leaves the write unanswered after it
        const QElapsedTimer* clock = nullptr; // the round's; times are its milliseconds
    };

    explicit FaultWriter(Options options);
    ~FaultWriter();

    void start();
    // Ends the write in progress (at most the answer time-out) and the thread.
    void stop();
    const std::vector<WriteRecord>& records() const { return m_records; }

private:
    void run();

    const Options m_options;
    std::atomic<bool> m_stop{false};
    std::vector<WriteRecord> m_records;
    std::thread m_thread;
};

} // namespace test::fault
