// Enumerations that the API records hold. Each is encoded as a signed 32-bit integer by
// every codec, so the values below are part of the wire and database formats: never
// renumber one. Constants; any thread.
#pragma once

#include <QtCore/QtGlobal>

namespace Wm {

// What kind of program a peer is.
enum class PeerType: qint32
{
    server = 0,
    desktopClient = 1,
    videowallClient = 2,
    mobileClient = 3,
};

// Encodings of transactions and query answers (also the "format" query item).
enum class SerializationFormat: qint32
{
    json = 0,
    ubjson = 1,
    csv = 3,
    xml = 4,
};

// Last known state of a resource; 0 is what a server sets at start for every server.
enum class ResourceStatus: qint32
{
    offline = 0,
    unauthorized = 1,
    online = 2,
    recording = 3,
    notDefined = 4,
};

// What a camera records during a schedule task.
enum class RecordingType: qint32
{
    always = 0,
    motionOnly = 1,
    never = 2,
    motionAndLowQuality = 3,
};

// Where a camera's motion detection runs.
enum class MotionType: qint32
{
    defaultType = 0,
    hardware = 1,
    software = 2,
    none = 3,
};

// Quality of the stream that a schedule task records.
enum class StreamQuality: qint32
{
    lowest = 0,
    low = 1,
    normal = 2,
    high = 3,
    highest = 4,
    preset = 5,
    undefined = 6,
};

// Quality of a camera's secondary stream; medium is the stored default.
enum class SecondStreamQuality: qint32
{
    low = 0,
    medium = 1,
    high = 2,
    dontUse = 3,
};

// How eagerly a camera moves to another server when its own fails; medium is the
// stored default.
enum class FailoverPriority: qint32
{
    never = 0,
    low = 1,
    medium = 2,
    high = 3,
};

// How the mail server of the e-mail settings is reached.
enum class EmailConnectionType: qint32
{
    unsecure = 0,
    ssl = 1,
    tls = 2,
};

} // namespace Wm
