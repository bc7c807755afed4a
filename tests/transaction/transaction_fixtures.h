// Values shared by the transaction tests: the worked-example envelope and its bytes.
#pragma once

#include "transaction/transaction.h"

#include "support/test_support.h"

namespace test {

// The bytes rise in this id and fall in kDbId, so swapped ids or reversed bytes show up in the
// expected data.
inline const WmUuid kPeerId = WmUuid::fromString(QStringLiteral("00112233-4455-6677-8899-aabbccddeeff"));
inline const WmUuid kDbId = WmUuid::fromString(QStringLiteral("0f0e0d0c-0b0a-0908-0706-050403020100"));
constexpr qint32 kSequence = 7;
constexpr qint64 kTimestamp = 1420070400000;

// The parts of the worked-example envelope, in hex.
inline constexpr const char* kCommandHex = "6C 00 00 01 2E"; // 302
// Six bytes announce a typed, counted array of sixteen bytes, and the id follows, 22 bytes in all.
// Tests use mid(6) to get at the bare id.
inline constexpr const char* kPeerIdHex = "5B 24 55 23 55 10 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF";
inline constexpr const char* kDbIdHex = "5B 24 55 23 55 10 0F 0E 0D 0C 0B 0A 09 08 07 06 05 04 03 02 01 00";
inline constexpr const char* kSequenceHex = "6C 00 00 00 07";
inline constexpr const char* kTimestampHex = "4C 00 00 01 4A A2 CA B0 00";

inline ec2::WmAbstractTransaction exampleEnvelope(ec2::ApiCommand::Value command = ec2::ApiCommand::saveCameras)
{
    ec2::WmAbstractTransaction tran(command);
    tran.peerID = kPeerId;
    tran.persistentInfo.dbID = kDbId;
    tran.persistentInfo.sequence = kSequence;
    tran.persistentInfo.timestamp = kTimestamp;
    return tran;
}

inline QByteArray examplePersistentInfoBytes()
{
    return fromHex("5B") + fromHex(kDbIdHex) + fromHex(kSequenceHex) + fromHex(kTimestampHex) + fromHex("5D");
}

// 1 + 5 + 22 + 38 + 2 = 68 bytes. The last two are isLocal as false and the closing bracket, so
// this matches exampleEnvelope only while isLocal is untouched and commandHex encodes the same
// command.
inline QByteArray exampleEnvelopeBytes(const char* commandHex = kCommandHex)
{
    return fromHex("5B") + fromHex(commandHex) + fromHex(kPeerIdHex) + examplePersistentInfoBytes()
        + fromHex("46 5D");
}

} // namespace test
