// ErrorCode: the result of every operation of the library, and its text for log lines.
// A value type; any thread.
#pragma once

#include <QtCore/QString>

namespace ec2 {

enum class ErrorCode: int
{
    ok = 0,
    failure = 1,                  // the request was not started, or a rule refused the change
    ioError = 2,                  // no answer, or no database
    serverError = 3,              // unexpected HTTP status
    unsupported = 4,              // HTTP 501, or removal of that object kind
    unauthorized = 5,
    temporary_unauthorized = 6,   // unauthorised with authentication result 7
    forbidden = 7,                // refused in read-only mode
    badResponse = 8,              // undecodable answer
    dbError = 9,                  // SQL or commit failure
    containsBecauseTimestamp = 10,
    containsBecauseSequence = 11,
    notImplemented = 12,          // the command has no database part
    tooLarge = 13,                // larger than a transaction between servers may be
    unavailable = 14,             // the server restarts to replace its database: no changes
    busy = 15,                    // a change that could not start in time, or one too many of its user waiting
    conflict = 16,                // refused: it contradicts a stored object (a user name taken,
                                  // an id or type of another kind of object)
    certificateRejected = 17,     // the server's TLS certificate did not pass this side's
                                  // trust (CA file, pins, host name); nothing was sent
};

QString toString(ErrorCode code);

} // namespace ec2
