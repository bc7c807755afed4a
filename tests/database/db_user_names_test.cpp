// Logins that servers gave out while apart: whatever order the saves and removals of users
// reach a server in, it ends with the same names, by the rule of the user writer (names
// compared after NFKC and trimming, ASCII case ignored; the built-in administrator keeps
// its login, else the latest stamp, ties to the greater id; every other user is stored as
// "<name>~<its id>"). And a generic save never renames a user.
#include "database_fixture.h"

#include "transaction/transaction.h"

#include <QtCore/QFile>

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

using namespace ec2;

namespace test {
namespace {

const WmUuid kFirst = WmUuid::fromString(QStringLiteral("{11111111-0000-0000-0000-000000000000}"));
const WmUuid kSecond = WmUuid::fromString(QStringLiteral("{22222222-0000-0000-0000-000000000000}"));

// One change as a peer sent it: a save of the user under `name`, or its removal (empty name).
struct Change
{
    WmUuid user;
    QString name;
    qint64 timestamp = 0;
};

struct Case
{
    const char* title;
    std::vector<Change> changes;
    std::map<WmUuid, QString> expected; // the users' names, the administrator's included
};

class UserNamesTest: public DatabaseTest
{
protected:
    // Each change comes from a peer of its own, as its origin committed it.
    ErrorCode receive(const Change& change, int origin)
    {
        const auto stamp = [&](auto& tran)
            {
                tran.peerID = WmUuid::fromArbitraryData(QStringLiteral("peer %1").arg(origin).toUtf8());
                tran.persistentInfo.dbID = WmUuid::fromArbitraryData(QStringLiteral("db %1").arg(origin).toUtf8());
                tran.persistentInfo.sequence = 1;
                tran.persistentInfo.timestamp = change.timestamp;
                tran.deliveryInfo = tdiRemotePeer;
                return manager->executeTransaction(tran, WmUbjson::serialized(tran));
            };
        if (change.name.isEmpty())
        {
            WmTransaction<ApiIdData> removal(ApiCommand::removeUser, ApiIdData(change.user));
            return stamp(removal);
        }
        ApiUserData user = resource<ApiUserData>(QStringLiteral("User"));
        user.id = change.user;
        user.name = change.name;
        user.hash = "md5$salt$0123";
        WmTransaction<ApiUserData> save(ApiCommand::saveUser, user);
        return stamp(save);
    }

    std::map<WmUuid, QString> names()
    {
        std::map<WmUuid, QString> result;
        for (const ApiUserData& user: read<ApiUserDataList>())
            result[user.id] = user.name;
        return result;
    }

    void startAfresh()
    {
        close();
        ASSERT_TRUE(QFile::remove(dbFile()));
        ASSERT_TRUE(openWithoutDefaultRules());
    }
};

QString givenWay(const QString& name, const WmUuid& id)
{
    return name + QLatin1Char('~') + id.toSimpleString();
}

} // namespace

TEST_F(UserNamesTest, everyOrderOfArrivalEndsWithTheSameNames)
{
    const WmUuid admin = builtInAdminId();
    const Case cases[] = {
        {"the later stamp keeps the login",
            {{kFirst, "operator", 1000}, {kSecond, "operator", 2000}},
            {{admin, "admin"}, {kFirst, givenWay("operator", kFirst)}, {kSecond, "operator"}}},
        {"logins compare with ASCII case ignored",
            {{kFirst, "Operator", 2000}, {kSecond, "oPERATOR", 1000}},
            {{admin, "admin"}, {kFirst, "Operator"}, {kSecond, givenWay("oPERATOR", kSecond)}}},
        {"the greater id breaks a tie",
            {{kFirst, "operator", 1000}, {kSecond, "operator", 1000}},
            {{admin, "admin"}, {kFirst, givenWay("operator", kFirst)}, {kSecond, "operator"}}},
        {"the built-in administrator keeps its login",
            {{kFirst, "ADMIN", 9000}},
            {{admin, "admin"}, {kFirst, givenWay("ADMIN", kFirst)}}},
        {"a user that takes another name passes the login on",
            {{kFirst, "operator", 1000}, {kSecond, "operator", 2000}, {kSecond, "night shift", 3000}},
            {{admin, "admin"}, {kFirst, "operator"}, {kSecond, "night shift"}}},
        {"a removed user passes the login on",
            {{kFirst, "operator", 1000}, {kSecond, "operator", 2000}, {kSecond, "", 3000}},
            {{admin, "admin"}, {kFirst, "operator"}}},
        {"names compare after NFKC and trimming",
            {{kFirst, "op ", 1000}, {kSecond, "ｏｐ", 2000}},
            {{admin, "admin"}, {kFirst, givenWay("op ", kFirst)}, {kSecond, "ｏｐ"}}},
        {"a login passes on to a claim that differs only in width, case and blanks",
            {{kFirst, "\u3000OP", 1000}, {kSecond, "ｏｐ", 2000}, {kSecond, "", 3000}},
            {{admin, "admin"}, {kFirst, "\u3000OP"}}},
    };
    for (const Case& c: cases)
    {
        std::vector<int> order(c.changes.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = int(i);
        do
        {
            startAfresh();
            QString arrival;
            for (const int i: order)
            {
                arrival += QString::number(i);
                // A change older than the user's logged one is superseded, as for any object.
                const ErrorCode result = receive(c.changes[i], i);
                EXPECT_TRUE(result == ErrorCode::ok || result == ErrorCode::containsBecauseTimestamp)
                    << c.title << ", arrival " << arrival.toStdString() << ": " << toString(result).toStdString();
            }
            EXPECT_EQ(c.expected, names()) << c.title << ", arrival " << arrival.toStdString();
        } while (std::next_permutation(order.begin(), order.end()));
    }
}

TEST_F(UserNamesTest, aGenericSaveNeverRenamesAUser)
{
    ASSERT_EQ(ErrorCode::ok, receive({kFirst, "operator", 1000}, 1));
    ApiResourceData generic = resource<ApiResourceData>(QStringLiteral("User"));
    generic.id = kFirst;
    generic.name = QStringLiteral("renamed");

    // Made here: refused.
    WmTransaction<ApiResourceData> local(ApiCommand::saveResource, generic);
    EXPECT_EQ(ErrorCode::conflict, write([&](WmDbManager& db)
        {
            log->fillPersistentInfo(local);
            return db.executeTransactionNoLock(local, WmUbjson::serialized(local));
        }));
    // From a peer: applied, the name kept (only saveUser settles a login).
    WmTransaction<ApiResourceData> received(ApiCommand::saveResource, generic);
    received.peerID = WmUuid::fromArbitraryData("peer 2");
    received.persistentInfo.dbID = WmUuid::fromArbitraryData("db 2");
    received.persistentInfo.sequence = 1;
    received.persistentInfo.timestamp = 2000;
    received.deliveryInfo = tdiRemotePeer;
    EXPECT_EQ(ErrorCode::ok, manager->executeTransaction(received, WmUbjson::serialized(received)));
    EXPECT_EQ(QStringLiteral("operator"), names().at(kFirst));
}

} // namespace test
