// libFuzzer target for the JSON readers of every update record, as the update handlers
// read a JSON body: the first byte picks the command from the one command table, the
// rest is the body. What decodes is written back and read again.
// Built only with clang and TRELLIS_BUILD_FUZZ; run:
//     update_record_json_fuzz -detect_leaks=0 CORPUS_DIR
#include "fuzz_support.h"

#include "transaction/command_params.h"

#include "common/encoding/wm_json.h"

#include <functional>
#include <vector>

using namespace ec2;

namespace {

using Reader = std::function<void(const QByteArray&)>;

const std::vector<Reader>& readers()
{
    static const std::vector<Reader> table = []
    {
        std::vector<Reader> result;
        forEachCommandParams([&](ApiCommand::Value, auto tag)
        {
            using Params = typename decltype(tag)::type;
            result.push_back([](const QByteArray& body)
            {
                bool ok = false;
                const Params params = QJson::deserialized<Params>(body, Params(), &ok);
                if (ok)
                    QJson::deserialized<Params>(QJson::serialized(params), Params(), &ok);
            });
        });
        return result;
    }();
    return table;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::silenceLog();
    readers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1 << 18))
        return 0;
    const auto& table = readers();
    table[data[0] % table.size()](fuzz::bytesOf(data + 1, size - 1));
    return 0;
}
