// The whole configuration (getFullInfo), list by list under one read, so that its lists
// describe one state of the database.
#include "db_manager.h"

#include "common/encoding/wm_json_writer.h"

namespace ec2 {

namespace detail {

std::vector<int> fullInfoListOrder(bool byName)
{
    const ApiFullInfoData shape;
    WmJsonText::MemberList members;
    WmJsonText::collectFields(shape, &members);
    if (byName)
        return WmJsonText::memberOrder(members.data(), members.size());
    std::vector<int> order;
    for (int index = 0; index < members.size(); ++index)
        order.push_back(index);
    return order;
}

} // namespace detail

namespace {

// Collects every list into the record.
struct FullInfoCollector
{
    ApiFullInfoData* info;

    void begin(const char*) {}
    void end() {}

    template<class Item>
    bool records(std::vector<Item>& batch)
    {
        wmForEachField(*info, [&batch](const char*, auto& field)
            {
                if constexpr (std::is_same_v<std::decay_t<decltype(field)>, std::vector<Item>>)
                    appendAll(&field, std::move(batch));
            });
        return true;
    }
};

} // namespace

ErrorCode WmDbManager::doQueryNoLock(std::nullptr_t, ApiFullInfoData& info)
{
    FullInfoCollector collector{&info};
    return visitFullInfoNoLock(collector, /*byName*/ false);
}

} // namespace ec2
