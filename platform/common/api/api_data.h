// Base of the API records and the plain id record. Records are value types:
// default-constructible, copyable, any thread. Each record's fields are declared once
// (wm_fields.h) and drive all its encodings.
#pragma once

#include "common/encoding/wm_fields.h"
#include "common/identity/wm_uuid.h"

#include <vector>

namespace ec2 {

struct ApiData
{
};
WM_DECLARE_NO_FIELDS(ApiData)

struct ApiIdData: ApiData
{
    ApiIdData() = default;
    explicit ApiIdData(const WmUuid& id): id(id) {}

    WmUuid id;
};
WM_DECLARE_FIELDS_DERIVED(ApiIdData, ApiData, (id))
using ApiIdDataList = std::vector<ApiIdData>;

} // namespace ec2
