// WmRestResult and WmJsonRestResult: the error report of a REST answer. Its JSON form
// is {"error": <ErrorCode as a number>, "errorString": "<text>"}; the one field
// declaration below drives it (QJson::serialized / QJson::deserialized). Value types.
#pragma once

#include "common/encoding/wm_fields.h"
#include "common/encoding/wm_json.h"

#include <QtCore/QString>

struct WmRestResult
{
    int error = 0;
    QString errorString;

    void setError(int errorCode, const QString& text = QString())
    {
        error = errorCode;
        errorString = text;
    }
};

struct WmJsonRestResult: WmRestResult
{
};

WM_DECLARE_FIELDS(WmJsonRestResult, (error)(errorString))
