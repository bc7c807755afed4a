// The libFuzzer target for the safety of the cluster-wide locks: two to four lock managers
// on a network whose every step the input chooses (test::ScheduledLockNetwork: links that
// deliver in order, in any interleaving of links, or relay a later transaction ahead, or
// deliver one twice), with claims made, given up by their time-out or by deleting their
// mutex and released at any step, servers that end at once and start again as a new run
// (their lock clock at 1 again) while what they sent still travels, buses that report the
// ended run lost and find the new one, and lock transactions that a server of the system
// forges in its own name or in none. After every step at most one mutex may hold the
// name; the program stops at the first step after which two do.
//
// Input: a byte for the number of servers (2 + byte % 3), then operations, each a byte and
// its arguments (the operation byte counts modulo 16):
//     0-3  deliver the next transaction of a link (a byte picks the link)
//     4    a server claims the name (a byte picks the server)
//     5    a server's oldest claim not holding the name times out
//     6    a server deletes its oldest mutex
//     7    a forged transaction reaches a server: a byte for the server, a byte for its
//          kind (bit 0 an answer, bit 1 names the forger, else nobody, bit 2 names the
//          server's current run as the claim's and a run of the forger's), a byte for the
//          timestamp (below 200 itself; then the edges of the range; from 206 the next
//          eight bytes, big-endian)
//     8    a server ends and starts again (a byte picks the server)
//     9    a server's bus reports a peer's ended run lost (a byte picks the pair)
//     10   a server's bus finds a peer's current run (a byte picks the pair)
//     11   the lock checks that lost peers queued run
//     12   the next transaction of a link reaches its end twice: a copy now (a byte picks
//          the link)
//     13   a later transaction of a link is relayed ahead (a byte picks the link, a byte
//          its place)
//     14-15 deliver, as 0-3
// Built only with clang and TRELLIS_BUILD_FUZZ; run:
//     lock_safety_fuzz -detect_leaks=0 CORPUS_DIR
// Seeds: TRELLIS_FUZZ_WRITE_SEEDS=DIR lock_safety_fuzz (see fuzz_support.h).
#include "fuzz_support.h"

#include "../locks/scheduled_lock_network.h"

#include "bus/peer_trust.h"

#include <QtCore/QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

namespace {

using test::ScheduledLockNetwork;

enum Operation: uint8_t
{
    deliver = 0,
    claim = 4,
    giveUp = 5,
    release = 6,
    forge = 7,
    crash = 8,
    lose = 9,
    find = 10,
    runQueued = 11,
    duplicate = 12,
    relay = 13,
    operationCount = 16,
};

enum ForgedKind: uint8_t
{
    answer = 1,
    namesForger = 2,
    namesRuns = 4,
};

const WmUuid kForger = WmUuid::fromString(QStringLiteral("{0000f0f0-0000-4000-8000-000000000000}"));
const WmUuid kForgerRun = WmUuid::fromString(QStringLiteral("{0000f0f0-0001-4000-8000-000000000000}"));

class Input
{
public:
    Input(const uint8_t* data, size_t size): m_data(data), m_size(size) {}

    bool next(uint8_t* byte)
    {
        if (m_pos >= m_size)
            return false;
        *byte = m_data[m_pos++];
        return true;
    }

    qint64 timestamp(uint8_t selector)
    {
        constexpr qint64 kMax = std::numeric_limits<qint64>::max();
        switch (selector)
        {
            case 200: return kMax;
            case 201: return kMax - 1;
            case 202: return -1;
            case 203: return std::numeric_limits<qint64>::min();
            case 204: return ScheduledLockNetwork::kSyncTime + ec2::kMaxStampLeadMs;
            case 205: return ScheduledLockNetwork::kSyncTime + ec2::kMaxStampLeadMs + 1;
            default: break;
        }
        if (selector < 200)
            return selector;
        quint64 value = 0;
        for (int i = 0; i < 8; ++i)
        {
            uint8_t byte = 0;
            next(&byte);
            value = (value << 8) | byte;
        }
        return qint64(value);
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

void checkExclusion(const ScheduledLockNetwork& network, const char* when)
{
    if (network.holders() <= 1)
        return;
    std::fprintf(stderr, "%d servers hold one name %s\n", network.holders(), when);
    std::abort();
}

// Ordered pairs of distinct servers, in order: a link, or an observer and a peer.
std::pair<int, int> pairOf(int servers, uint8_t argument)
{
    const int pair = argument % (servers * (servers - 1));
    const int first = pair / (servers - 1);
    int second = pair % (servers - 1);
    if (second >= first)
        ++second;
    return {first, second};
}

// One operation; false at the end of the input.
bool step(ScheduledLockNetwork* network, Input* input)
{
    uint8_t operation = 0;
    uint8_t argument = 0;
    if (!input->next(&operation) || !input->next(&argument))
        return false;
    const int servers = network->size();
    const int server = argument % servers;
    const auto [first, second] = pairOf(servers, argument);
    switch (operation % operationCount)
    {
        case claim: network->claim(server); return true;
        case giveUp: network->giveUp(server); return true;
        case release: network->release(server); return true;
        case crash: network->crash(server); return true;
        case lose: network->lose(first, second); return true;
        case find: network->find(first, second); return true;
        case runQueued: network->runQueued(); return true;
        case duplicate: network->duplicate(first, second); return true;
        case relay:
        {
            uint8_t place = 0;
            if (!input->next(&place))
                return false;
            network->relay(first, second, place);
            return true;
        }
        case forge:
        {
            uint8_t kind = 0;
            uint8_t selector = 0;
            if (!input->next(&kind) || !input->next(&selector))
                return false;
            ec2::ApiLockData params;
            params.name = QStringLiteral("x");
            params.peer = (kind & namesForger) ? kForger : WmUuid();
            params.timestamp = input->timestamp(selector);
            if (kind & namesRuns)
            {
                params.claimRuntimeId = network->run(server);
                params.peerRuntimeId = kForgerRun;
            }
            network->receive(server, (kind & answer) ? ec2::ApiCommand::lockResponse : ec2::ApiCommand::lockRequest,
                params);
            return true;
        }
        default:
            network->deliver(first, second);
            return true;
    }
}

QByteArray operation(uint8_t op, uint8_t argument)
{
    return QByteArray(1, char(op)) + char(argument);
}

uint8_t pairIndex(int servers, int first, int second)
{
    return uint8_t(first * (servers - 1) + (second > first ? second - 1 : second));
}

QByteArray deliverOn(int servers, int from, int to)
{
    return operation(deliver, pairIndex(servers, from, to));
}

QByteArray onPair(uint8_t op, int servers, int first, int second)
{
    return operation(op, pairIndex(servers, first, second));
}

// Schedules that once let two servers hold the name, and plain contention.
std::vector<QByteArray> seeds()
{
    std::vector<QByteArray> result;
    for (const uint8_t giveUpBy: {giveUp, release})
    {
        // Both give a claim up while its request travels and claim again; the late answers cross.
        QByteArray crossed(1, char(0)); // two servers
        crossed += operation(claim, 0) + operation(giveUpBy, 0) + operation(claim, 1) + operation(giveUpBy, 1)
            + operation(claim, 1) + deliverOn(2, 0, 1) + operation(claim, 0);
        for (int i = 0; i < 3; ++i)
            crossed += deliverOn(2, 1, 0);
        crossed += deliverOn(2, 0, 1) + deliverOn(2, 0, 1);
        result.push_back(crossed);

        // A request at the clock's ceiling first, then a claim given up just before it is answered.
        QByteArray ceiling(1, char(0));
        for (uint8_t server = 0; server < 2; ++server)
            ceiling += operation(forge, server) + char(namesForger) + char(201);
        ceiling += operation(claim, 0) + operation(claim, 1) + operation(giveUpBy, 0) + deliverOn(2, 0, 1)
            + deliverOn(2, 1, 0) + operation(claim, 0) + deliverOn(2, 1, 0) + deliverOn(2, 0, 1);
        result.push_back(ceiling);
    }
    // Three servers claim at once, a request that names nobody goes round, and the holders
    // release in turn.
    QByteArray contention(1, char(1));
    for (uint8_t server = 0; server < 3; ++server)
        contention += operation(claim, server) + operation(forge, server) + char(0) + char(1);
    for (int round = 0; round < 3; ++round)
    {
        for (int link = 0; link < 6; ++link)
            contention += operation(deliver, uint8_t(link)) + operation(deliver, uint8_t(link));
        for (uint8_t server = 0; server < 3; ++server)
            contention += operation(release, server);
    }
    result.push_back(contention);

    // Across a restart (two servers): S0 answers S1's claim and ends before S1 reads the
    // answer; found again, its new run claims with the same timestamp; the old answer then
    // reaches S1. And: S1's answer to S0's claim reaches S0's next run, which claims with
    // the same timestamp, while S1 lets that claim through and its bus loses the ended run.
    QByteArray oldAnswer(1, char(0));
    oldAnswer += operation(claim, 1) + deliverOn(2, 1, 0) + operation(crash, 0) + onPair(lose, 2, 1, 0)
        + onPair(find, 2, 1, 0) + deliverOn(2, 0, 1) + operation(claim, 0) + deliverOn(2, 0, 1)
        + deliverOn(2, 1, 0) + deliverOn(2, 1, 0);
    result.push_back(oldAnswer);
    QByteArray oldClaim(1, char(0));
    oldClaim += operation(claim, 0) + deliverOn(2, 0, 1) + operation(crash, 0) + operation(claim, 1)
        + operation(claim, 0) + deliverOn(2, 1, 0) + deliverOn(2, 0, 1) + onPair(lose, 2, 1, 0)
        + operation(runQueued, 0) + onPair(find, 2, 1, 0);
    result.push_back(oldClaim);
    // Three servers: a claim answered, relayed ahead, duplicated, and a restart between.
    QByteArray relayed(1, char(1));
    relayed += operation(claim, 2) + deliverOn(3, 2, 0) + deliverOn(3, 2, 1) + operation(claim, 0)
        + onPair(duplicate, 3, 0, 2) + operation(crash, 0) + onPair(relay, 3, 0, 2) + char(1)
        + onPair(lose, 3, 2, 0) + onPair(lose, 3, 1, 0) + operation(runQueued, 0) + onPair(find, 3, 2, 0)
        + onPair(find, 3, 1, 0) + operation(claim, 0);
    result.push_back(relayed);
    return result;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzz::writeSeedsIfAsked(seeds);
    fuzz::silenceLog();
    new QCoreApplication(*argc, *argv); // lives as long as the process; the claims' timers need it
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    Input input(data + 1, size - 1);
    ScheduledLockNetwork network(2 + data[0] % 3);
    while (step(&network, &input))
        checkExclusion(network, "after a step");
    network.deliverAll([&network] { checkExclusion(network, "while the links drain"); });
    return 0;
}
