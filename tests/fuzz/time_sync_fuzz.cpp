// libFuzzer target for the synchronised clock fed what peers send it: time-sync headers
// (with the round trip and the trust the caller decides), requests answered with their
// echoes of earlier answers, peers' system times and the
// lists of them a server gives its clients, decoded from UBJSON as the bus decodes them,
// internet answers and the choice of a primary time server. One manager serves the whole
// run: started, so that it has its key and clock, then stopped, so that no timer of its
// runs beside the fuzzer (everything it does on input still runs). Each input starts
// from a forgotten synchronised time.
//
// Input: records (fuzz::Records), the first byte of each picks the operation:
//   0 header:   byte peer (low 2 bits: which, bit 2: trusted), 4 bytes rtt, the header text
//   1 system time: UBJSON of ApiPeerSystemTimeData
//   2 known system times: UBJSON of a list of them
//   3 internet answer: 8 bytes, big-endian ms since the epoch
//   4 primary time server: byte peer
//   5 peer lost: byte peer
//   6 a time-sync request answered: byte peer (low 2 bits: which, bit 2: trusted), the echo
//     text ("ZR-TIME-SYNC-ECHO"); a leading '@' stands for the reading the last answer stated
// After each, what the manager answers must hold: the table stays within its bound.
// Built only with clang and TRELLIS_BUILD_FUZZ; run:
//     time_sync_fuzz -detect_leaks=0 CORPUS_DIR
// Seeds: TRELLIS_FUZZ_WRITE_SEEDS=DIR time_sync_fuzz (see fuzz_support.h).
#include "fuzz_samples.h"
#include "fuzz_support.h"

#include "time/internet_time_fetcher.h"
#include "time/time_synchronization_manager.h"
#include "time/time_sync_echo.h"

#include "common/encoding/wm_ubjson_serialization.h"

#include <QtCore/QtEndian>

#include <cstdlib>
#include <limits>
#include <memory>

using namespace ec2;

namespace {

constexpr qint64 kClock = 1800000000000;

enum Operation: uint8_t { header, systemTime, knownSystemTimes, internet, primary, lost, request, operationCount };

// The reading of the monotonic clock that the last answer stated.
qint64 lastAnswerReading = 0;

// Never asked: internet answers come from the input.
class NoInternet: public InternetTimeFetcher
{
public:
    bool getTimeAsync(Completion) override { return false; }
    void pleaseStop() override {}
};

const WmUuid& peer(uint8_t choice)
{
    static const WmUuid peers[] = {fuzz::kRemotePeer, fuzz::kOtherPeer, fuzz::kLocalPeer, WmUuid()};
    return peers[choice & 3];
}

TimeSynchronizationManager* manager()
{
    static TimeSynchronizationManager* instance = []
    {
        auto* made = new TimeSynchronizationManager(int(Wm::PeerType::server)); // lives as long as the process
        made->setLocalPeerId(fuzz::kLocalPeer);
        made->setSystemClock([] { return kClock; });
        made->setServerPeerCheck([](const WmUuid&) { return true; });
        made->setInternetTimeFetcher(std::make_unique<NoInternet>());
        made->start();
        made->pleaseStop();
        return made;
    }();
    return instance;
}

QByteArray op(Operation operation, const QByteArray& payload)
{
    return fuzz::record(QByteArray(1, char(operation)) + payload);
}

QByteArray headerOp(uint8_t peerAndTrust, quint32 rttMs, const QByteArray& text)
{
    char rtt[4];
    qToBigEndian(rttMs, rtt);
    return op(header, QByteArray(1, char(peerAndTrust)) + QByteArray(rtt, 4) + text);
}

std::vector<QByteArray> seeds()
{
    TimePriorityKey key;
    key.sequence = 3;
    key.flags = TimePriorityKey::peerIsServer | TimePriorityKey::peerStarted;
    key.seed = 7;
    ApiPeerSystemTimeData report;
    report.peerID = fuzz::kRemotePeer;
    report.timePriorityKey = key.toUInt64();
    report.systemTime = kClock + 5000;
    ApiPeerSystemTimeDataList known{report};
    report.peerID = fuzz::kOtherPeer;
    known.push_back(report);
    char answer[8];
    qToBigEndian(kClock + 60000, answer);
    const uint8_t trusted = 4;
    TimeSyncEcho echo;
    echo.syncTime = kClock + 60000;
    echo.key = key;
    echo.roundTripMs = 8;
    const QByteArray anchored = '@' + echo.toString().mid(echo.toString().indexOf('_'));
    return {
        op(request, QByteArray(1, char(trusted)) + "") + op(request, QByteArray(1, char(trusted)) + anchored)
            + op(request, QByteArray(1, char(trusted | 1)) + anchored) + op(lost, QByteArray(1, 0))
            + op(request, QByteArray(1, char(trusted)) + anchored),
        headerOp(trusted, 20, TimeSyncInfo(100, kClock + 3600000, key).toString()),
        headerOp(1, 0, TimeSyncInfo(100, kClock, key).toString())
            + headerOp(trusted | 1, 12000, TimeSyncInfo(5, kClock - 1000, key).toString()),
        op(systemTime, WmUbjson::serialized(report)) + op(knownSystemTimes, WmUbjson::serialized(known))
            + op(lost, QByteArray(1, 0)),
        op(internet, QByteArray(answer, 8)) + op(primary, QByteArray(1, 2))
            + headerOp(trusted, 3, TimeSyncInfo(0, kClock, key).toString()),
    };
}

void run(uint8_t operation, const QByteArray& payload)
{
    TimeSynchronizationManager* time = manager();
    const uint8_t choice = payload.isEmpty() ? 0 : uint8_t(payload[0]);
    switch (operation % operationCount)
    {
        case header:
        {
            const quint32 rttMs = payload.size() >= 5 ? qFromBigEndian<quint32>(payload.constData() + 1) : 0;
            time->processTimeSyncInfoHeader(peer(choice), payload.mid(5), rttMs, choice & 4);
            break;
        }
        case systemTime:
        {
            bool ok = false;
            const auto data = WmUbjson::deserialized(payload, ApiPeerSystemTimeData(), &ok);
            if (ok)
                time->peerSystemTimeReceived(WmTransaction<ApiPeerSystemTimeData>(ApiCommand::broadcastPeerSystemTime, data));
            break;
        }
        case knownSystemTimes:
        {
            bool ok = false;
            const auto list = WmUbjson::deserialized(payload, ApiPeerSystemTimeDataList(), &ok);
            if (ok)
            {
                time->knownPeersSystemTimeReceived(
                    WmTransaction<ApiPeerSystemTimeDataList>(ApiCommand::getKnownPeersSystemTime, list));
            }
            break;
        }
        case internet:
            if (payload.size() >= 8)
                time->onTimeFetchingDone(qFromBigEndian<qint64>(payload.constData()), 0);
            break;
        case primary:
            time->primaryTimeServerChanged(
                WmTransaction<ApiIdData>(ApiCommand::forcePrimaryTimeServer, ApiIdData(peer(choice))));
            break;
        case lost:
            time->onPeerLost(ApiPeerAliveData(ApiPeerData(peer(choice), WmUuid(), Wm::PeerType::server), false));
            break;
        case request:
        {
            QByteArray echo = payload.mid(1);
            if (echo.startsWith('@'))
                echo = QByteArray::number(lastAnswerReading) + echo.mid(1);
            lastAnswerReading = time->answerTimeSyncRequest(peer(choice), echo, choice & 4).monotonicClockValue;
            break;
        }
    }
}

// What the manager answers after every operation: the sums behind each must not wrap
// (the sanitizer watches) and the table keeps within its bound.
void look()
{
    TimeSynchronizationManager* time = manager();
    time->getSyncTime();
    time->getTimeSyncInfo().toString();
    if (time->getKnownPeersSystemTime().size() > size_t(ec2::PeerSystemTimes::kMaxPeers))
        std::abort();
    time->getPeerTimeInfoList();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::startPeerTarget(seeds);
    manager();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1 << 20))
        return 0;
    manager()->forgetSynchronizedTime();
    fuzz::Records records(fuzz::bytesOf(data, size));
    QByteArray record;
    while (records.next(&record))
    {
        if (record.isEmpty())
            continue;
        run(uint8_t(record[0]), record.mid(1));
        look();
    }
    return 0;
}
