// libFuzzer target for the multipart body reader of long-lived streams: the input (after
// the split control byte, see fuzz::Fragmenter) is the body of a
// "multipart/mixed; boundary=ec2boundary" stream arriving in fragments.
// Built only with clang and TRELLIS_BUILD_FUZZ; run:
//     multipart_parser_fuzz -detect_leaks=0 CORPUS_DIR
#include "fuzz_support.h"

#include "common/http/multipart_content_parser.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::silenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1 << 18))
        return 0;
    zr_http::MultipartContentParser parser;
    if (!parser.setContentType("multipart/mixed; boundary=ec2boundary"))
        __builtin_trap();
    qint64 delivered = 0;
    parser.setPartHandler([&](const zr_http::HttpHeaders& headers, const QByteArray& body)
    {
        (void) zr_http::getHeaderValue(headers, "Content-Type");
        delivered += body.size();
    });
    fuzz::Fragmenter fragments(data[0], fuzz::bytesOf(data + 1, size - 1));
    while (!fragments.atEnd() && !parser.isEof())
    {
        if (!parser.processData(fragments.next()))
            break;
    }
    return 0;
}
