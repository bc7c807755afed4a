// The query-parameter codec: how the input of a query command travels as URL query
// items. Clients write an input with toUrlParams; the server's GET handlers read it back
// with parseHttpRequestParams. One overload per input kind:
//
//     no input (std::nullptr_t)   nothing
//     WmUuid                      "id"
//     ApiStoredFilePath           "folder" (its path)
//     Wm::SerializationFormat     "format"
//     QString ("getHelp" only)    "group" (read only)
//     ApiLoginData                "login", "digest" (Base64), then the "info_" items of
//                                 the client information when its id is not null
//
// Writers append and never replace an item. Readers take the first item of a name (exact,
// case-sensitive), fill only the fields whose items they read and answer whether the input
// was found. Stateless free functions; any thread.
#pragma once

#include "common/api/api_connection_data.h"
#include "common/api/api_stored_file_data.h"
#include "common/http/wm_rest_request_handler.h"
#include "common/encoding/wm_serialization_format.h"
#include "common/identity/wm_uuid.h"

#include <QtCore/QString>
#include <QtCore/QUrlQuery>

#include <cstddef>

namespace ec2 {

void toUrlParams(std::nullptr_t, QUrlQuery* query);
void toUrlParams(const WmUuid& id, QUrlQuery* query);
void toUrlParams(const ApiStoredFilePath& path, QUrlQuery* query);
void toUrlParams(Wm::SerializationFormat format, QUrlQuery* query);
void toUrlParams(const ApiLoginData& login, QUrlQuery* query);

// `command` is the last element of the request path. Only the text and the stored-file
// path readers look at it: "getHelp" takes the text, every other command the path.
bool parseHttpRequestParams(const QString& command, const WmRequestParamList& params, std::nullptr_t* value);
bool parseHttpRequestParams(const QString& command, const WmRequestParamList& params, WmUuid* id);
bool parseHttpRequestParams(const QString& command, const WmRequestParamList& params, ApiStoredFilePath* path);
bool parseHttpRequestParams(const QString& command, const WmRequestParamList& params,
    Wm::SerializationFormat* format);
bool parseHttpRequestParams(const QString& command, const WmRequestParamList& params, QString* text);
// True when both "login" and "digest" are present; the client items never change the answer.
bool parseHttpRequestParams(const QString& command, const WmRequestParamList& params, ApiLoginData* login);

} // namespace ec2
