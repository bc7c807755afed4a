// libFuzzer target for the query-parameter codec: a request target's query, read into
// items as the REST pool reads them, then by every reader of the codec (the input kinds
// of the query commands), and what a reader found written back and read again.
// Input: the query text after "?"; the first byte picks the command name the readers see.
// Built only with clang and TRELLIS_BUILD_FUZZ; run:
//     request_params_fuzz -detect_leaks=0 CORPUS_DIR
#include "fuzz_support.h"

#include "rest/request_params.h"

#include <QtCore/QUrl>
#include <QtCore/QUrlQuery>

using namespace ec2;

namespace {

WmRequestParamList paramsOf(const QUrlQuery& query)
{
    WmRequestParamList params;
    for (const auto& item: query.queryItems(QUrl::FullyDecoded))
        params.insert(item.first, item.second);
    return params;
}

// Reads one input kind; what was found must survive its own writer.
template<class T>
void readAndRewrite(const QString& command, const WmRequestParamList& params)
{
    T value{};
    if (!parseHttpRequestParams(command, params, &value))
        return;
    if constexpr (!std::is_same_v<T, QString>)
    {
        QUrlQuery query;
        toUrlParams(value, &query);
        T again{};
        parseHttpRequestParams(command, paramsOf(query), &again);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::silenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 16 * 1024)
        return 0;
    static const QString commands[] = {
        QStringLiteral("getCameras"), QStringLiteral("getHelp"), QStringLiteral("getStoredFile"),
        QStringLiteral("connect"), QStringLiteral("listDirectory"),
    };
    const QString& command = commands[data[0] % (sizeof(commands) / sizeof(commands[0]))];
    const QUrl url = QUrl::fromEncoded("/ec2/" + command.toLatin1() + '?'
        + QByteArray(reinterpret_cast<const char*>(data + 1), int(size - 1)));
    const WmRequestParamList params = paramsOf(QUrlQuery(url));

    readAndRewrite<std::nullptr_t>(command, params);
    readAndRewrite<WmUuid>(command, params);
    readAndRewrite<ApiStoredFilePath>(command, params);
    readAndRewrite<Wm::SerializationFormat>(command, params);
    readAndRewrite<QString>(command, params);
    readAndRewrite<ApiLoginData>(command, params);
    return 0;
}
