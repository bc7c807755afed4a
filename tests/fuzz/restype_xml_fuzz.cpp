// libFuzzer target for the resource-type XML reader, driven as the database manager
// drives it for an additional resource-type file.
// Built only with clang and TRELLIS_BUILD_FUZZ; run:
//     restype_xml_fuzz -detect_leaks=0 CORPUS_DIR
#include "fuzz_support.h"

#include "database/restype_xml_parser.h"

#include <QtXml/QXmlSimpleReader>

using namespace ec2;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::silenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1 << 18))
        return 0;
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    ApiResourceTypeDataList types;
    QXmlInputSource source;
    source.setData(QByteArray(reinterpret_cast<const char*>(data), int(size)));
    ResTypeXmlParser parser(types);
    QXmlSimpleReader reader;
    reader.setContentHandler(&parser);
    reader.setEntityResolver(&parser);
    reader.setErrorHandler(&parser);
    reader.parse(&source);
    QT_WARNING_POP
    return 0;
}
