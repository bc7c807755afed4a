#include "update_http_handler.h"

#include "common/http/http_types.h"
#include "common/http/wm_rest_result.h"
#include "common/wm_common_module.h"
#include "common/wm_serialization_format.h"

#include <QtCore/QStringList>

namespace ec2 {

int AbstractUpdateHttpHandler::executeGet(const QString&, const WmRequestParamList&, QByteArray&, QByteArray&,
    WmRestConnectionProcessor*)
{
    return zr_http::StatusCode::badRequest;
}

ApiCommand::Value AbstractUpdateHttpHandler::commandFromPath(const QString& path)
{
    QStringList elements = path.split(QLatin1Char('/'));
    while (!elements.isEmpty() && elements.last().isEmpty())
        elements.removeLast();
    return elements.isEmpty() ? ApiCommand::NotDefined : ApiCommand::fromString(elements.last());
}

bool AbstractUpdateHttpHandler::isJsonBody(const QByteArray& contentType)
{
    return Wm::serializationFormatFromHttpContentType(contentType) == Wm::SerializationFormat::json;
}

int AbstractUpdateHttpHandler::statusOfOtherBody(const QByteArray& contentType)
{
    const Wm::SerializationFormat format = Wm::serializationFormatFromHttpContentType(contentType);
    if (format == Wm::SerializationFormat::ubjson)
        return 0;
    if (format == Wm::unsupportedSerializationFormat)
        return zr_http::StatusCode::internalServerError;
    return zr_http::StatusCode::notAcceptable;
}

QByteArray AbstractUpdateHttpHandler::jsonContentType()
{
    return Wm::serializationFormatToHttpContentType(Wm::SerializationFormat::json);
}

QByteArray AbstractUpdateHttpHandler::jsonDecodeFailure()
{
    WmJsonRestResult answer;
    answer.setError(int(ErrorCode::ioError), QStringLiteral("Can't deserialize input Json data to destination object."));
    return QJson::serialized(answer);
}

bool AbstractUpdateHttpHandler::isSplitCommand(const std::vector<ApiIdData>*, ApiCommand::Value command)
{
    return command == ApiCommand::removeStorages || command == ApiCommand::removeResources;
}

bool AbstractUpdateHttpHandler::isSplitCommand(const std::vector<ApiResourceParamWithRefData>*,
    ApiCommand::Value command)
{
    return command == ApiCommand::setResourceParams || command == ApiCommand::removeResourceParams;
}

WmUuid AbstractUpdateHttpHandler::localPeerId()
{
    return WmCommonModule::instance()->moduleGUID();
}

int AbstractUpdateHttpHandler::refuse(const WmAuthSession& session, ApiCommand::Value command)
{
    logRefusal("UpdateHttpHandler", session, command);
    return zr_http::StatusCode::forbidden;
}

std::vector<WmUuid> AbstractUpdateHttpHandler::removedIds(const std::vector<ApiIdData>& params)
{
    std::vector<WmUuid> ids;
    ids.reserve(params.size());
    for (const ApiIdData& item: params)
        ids.push_back(item.id);
    return ids;
}

} // namespace ec2
