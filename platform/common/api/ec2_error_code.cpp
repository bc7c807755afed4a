/*
 * Maps each error code to a text spelled like its enumerator, and any other number to a text that
 * contains the number.
 */
#include "ec2_error_code.h"

namespace ec2 {

QString toString(ErrorCode code)
{
    // Without a default label, a compiler that warns about unhandled enumerators can point out a
    // code that was added to the enum but not here.
    switch (code)
    {
        case ErrorCode::ok: return QStringLiteral("ok");
        case ErrorCode::failure: return QStringLiteral("failure");
        case ErrorCode::ioError: return QStringLiteral("ioError");
        case ErrorCode::serverError: return QStringLiteral("serverError");
        case ErrorCode::unsupported: return QStringLiteral("unsupported");
        case ErrorCode::unauthorized: return QStringLiteral("unauthorized");
        case ErrorCode::temporary_unauthorized: return QStringLiteral("temporary_unauthorized");
        case ErrorCode::forbidden: return QStringLiteral("forbidden");
        case ErrorCode::badResponse: return QStringLiteral("badResponse");
        case ErrorCode::dbError: return QStringLiteral("dbError");
        case ErrorCode::containsBecauseTimestamp: return QStringLiteral("containsBecauseTimestamp");
        case ErrorCode::containsBecauseSequence: return QStringLiteral("containsBecauseSequence");
        case ErrorCode::notImplemented: return QStringLiteral("notImplemented");
        case ErrorCode::tooLarge: return QStringLiteral("tooLarge");
        case ErrorCode::unavailable: return QStringLiteral("unavailable");
        case ErrorCode::busy: return QStringLiteral("busy");
        case ErrorCode::conflict: return QStringLiteral("conflict");
        case ErrorCode::certificateRejected: return QStringLiteral("certificateRejected");
    }
    // Reached only for a value that matches no enumerator. An enum with a fixed int type can hold
    // one, for example after a cast from a number: ErrorCode(42) gives "unknown error 42".
    return QStringLiteral("unknown error %1").arg(int(code));
}

} // namespace ec2
