// The managers' operation tables as test cases, one list per kind, run in order against
// one fresh system over either back end (the direct connection's ServerQueryProcessor,
// or a remote connection to a real server). Each case calls one operation through the
// connection's manager interface and says what must follow: the handler's code and
// value, the log rows the change writes, and (where the test sees the bus) what reaches
// the bus and which signals a second connection's notification dispatcher emits for it.
// Values are described by the names of the records the cases make; records that a new
// system holds of its own (the administrator, the server itself, default rules) are left
// out, so that both back ends describe alike.
#pragma once

#include "notification_test_support.h"

#include "common/api/abstract_ec_connection.h"
#include "common/api/api_resource_data.h"
#include "common/api/ec2_error_code.h"

#include <QtCore/QStringList>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test {

namespace ids {
inline const WmUuid server = WmUuid::fromString(QStringLiteral("{51000000-0000-4000-8000-000000000001}"));
inline const WmUuid server2 = WmUuid::fromString(QStringLiteral("{51000000-0000-4000-8000-000000000002}"));
inline const WmUuid camera1 = WmUuid::fromString(QStringLiteral("{ca000000-0000-4000-8000-000000000001}"));
inline const WmUuid camera2 = WmUuid::fromString(QStringLiteral("{ca000000-0000-4000-8000-000000000002}"));
inline const WmUuid storage1 = WmUuid::fromString(QStringLiteral("{5a000000-0000-4000-8000-000000000001}"));
inline const WmUuid storage2 = WmUuid::fromString(QStringLiteral("{5a000000-0000-4000-8000-000000000002}"));
inline const WmUuid user = WmUuid::fromString(QStringLiteral("{05e00000-0000-4000-8000-000000000001}"));
inline const WmUuid layout1 = WmUuid::fromString(QStringLiteral("{1a000000-0000-4000-8000-000000000001}"));
inline const WmUuid layout2 = WmUuid::fromString(QStringLiteral("{1a000000-0000-4000-8000-000000000002}"));
inline const WmUuid videowall = WmUuid::fromString(QStringLiteral("{77000000-0000-4000-8000-000000000001}"));
inline const WmUuid rule = WmUuid::fromString(QStringLiteral("{be000000-0000-4000-8000-000000000001}"));
inline const WmUuid peer = WmUuid::fromString(QStringLiteral("{9e000000-0000-4000-8000-000000000001}"));
inline const WmUuid client = WmUuid::fromString(QStringLiteral("{c1000000-0000-4000-8000-000000000001}"));
} // namespace ids

// The name of one of the ids above; empty for any other id.
QString idName(const WmUuid& id);

// What the handlers of one call received; shared by the handler objects it hands out.
class ManagerCall
{
public:
    ManagerCall();

    ec2::impl::OneParamHandlerPtr one();
    template<class Result>
    ec2::impl::TwoParamHandlerPtr<Result> two();

    // Waits (at most 60 s) for the first handler call; false when none came.
    bool wait() const;
    int calls() const;
    int requestId() const;
    ec2::ErrorCode code() const;
    QString result() const;

private:
    struct State
    {
        mutable std::mutex mutex;
        std::condition_variable cond;
        int calls = 0;
        int requestId = 0;
        ec2::ErrorCode code = ec2::ErrorCode::ok;
        QString result;
    };
    void record(int requestId, ec2::ErrorCode code, const QString& result);

    std::shared_ptr<State> m_state;
};

struct ManagerCase
{
    QString name;
    // Calls the operation; the returned request id.
    std::function<int(ec2::AbstractECConnection&, ManagerCall&)> call;
    ec2::ErrorCode code = ec2::ErrorCode::ok;
    QString result;       // the handler's value; empty for a handler without one
    QStringList logged;   // commands of the log rows written, sorted
    QStringList sent;     // "command" or "command -> names" as the bus got them, sorted
    QStringList emitted;  // the second connection's signals for what was sent, sorted
    bool refused = false; // the call returns -1 and never calls its handler
    // Where a server that gets the change over HTTP logs otherwise; {"*"}: not compared,
    // the rows depend on what that server stored before.
    std::optional<QStringList> loggedOverHttp;
};

// The system's own type ids of the kinds whose records name their type (storages, layouts),
// as a getResourceTypes read answers them; taken before the cases are built.
void useResourceTypes(const ec2::ApiResourceTypeDataList& types);

std::vector<std::string> managerKinds();
std::vector<ManagerCase> managerCases(const QString& kind);

// "command" or "command -> name,name": a bus send as the cases describe it.
QString sentText(ec2::ApiCommand::Value command, const QSet<WmUuid>& dstPeers);
// The commands of the log rows (command, sequence) stamped after `lastSequence`, sorted. A
// log keeps one row per record, so a change to a record replaces its row: the sequence,
// not the count, tells what a call wrote.
QStringList rowsAfter(const std::vector<std::pair<QString, qint32>>& rows, qint32 lastSequence);
qint32 lastSequence(const std::vector<std::pair<QString, qint32>>& rows);

// Runs one case's call on the connection and checks its answer: -1 and no handler call
// for a refused one; otherwise one handler call with a rising request id, the case's code
// and value. The call is kept in `calls` (its handler may still run later).
void callAndCheckAnswer(const ManagerCase& kase, ec2::AbstractECConnection& connection,
    std::vector<ManagerCall>* calls, int* lastRequestId);

// For assertion messages.
inline std::string text(const QStringList& list) { return list.join(QStringLiteral(" | ")).toStdString(); }
inline std::string text(const QString& value) { return value.toStdString(); }

} // namespace test
