/*
 * Tests the size limits that dataBoundReason() applies to records, and how loaded settings become
 * those limits. The helpers build records of an exact size, so a passing case and its refused
 * neighbour differ by a single byte or item. An empty reason means the record passes; a refusal is
 * recognised by the setting name inside the reason. The second test loads a parameter map before
 * it calls WmDataBounds::current(), then feeds the resulting bounds back into the check.
 */
#include "base/data_bounds.h"
#include "base/settings.h"

#include <gtest/gtest.h>

#include <functional>

using namespace ec2;

namespace {

// Small bounds, so that each case shows the edge: at the bound passes, one more is refused.
WmDataBounds smallBounds()
{
    // Bounds not set here keep the values of a default-constructed WmDataBounds.
    WmDataBounds bounds;
    bounds.maxRecordBytes = 4096;
    bounds.maxParamBytes = 100;
    bounds.maxLayoutItems = 3;
    bounds.maxVideowallItems = 2;
    return bounds;
}

// Both strings are plain ASCII, one byte a character in UTF-8, so the two arguments add up to the
// size held against maxParamBytes: 40 + 60 is exactly the 100 allowed.
ApiResourceParamWithRefData param(int nameBytes, int valueBytes)
{
    ApiResourceParamWithRefData result;
    result.resourceId = WmUuid::createUuid();
    result.name = QString(nameBytes, QLatin1Char('n'));
    result.value = QString(valueBytes, QLatin1Char('v'));
    return result;
}

// The items are default-constructed, since only their number matters to the bound.
ApiLayoutData layout(int items)
{
    ApiLayoutData result;
    result.id = WmUuid::createUuid();
    result.items.resize(size_t(items));
    return result;
}

// One bound, maxVideowallItems, covers four lists, and each count can be set alone to show which
// list is refused. The bound holds for each list and not for their sum: wall(2, 2, 2, 2) has ten
// entries in all, four of them inside matrices, and still passes a bound of 2.
ApiVideowallData wall(int items, int screens, int matrices, int matrixItems)
{
    ApiVideowallData result;
    result.id = WmUuid::createUuid();
    result.items.resize(size_t(items));
    result.screens.resize(size_t(screens));
    result.matrices.resize(size_t(matrices));
    for (ApiVideowallMatrixData& matrix: result.matrices)
        matrix.items.resize(size_t(matrixItems));
    return result;
}

} // namespace

TEST(DataBounds, EachBoundPassesAtItsValueAndRefusesBeyond)
{
    // The camera's 5000-character name alone exceeds the 4096 bytes of a record. The stored file
    // is larger still, 10000 bytes, yet must pass, because the record bound does not apply to it.
    const WmDataBounds bounds = smallBounds();
    ApiCameraData bigCamera;
    bigCamera.id = WmUuid::createUuid();
    bigCamera.name = QString(5000, QLatin1Char('c'));
    ApiStoredFileData bigFile;
    bigFile.path = QStringLiteral("sounds/bell.wav");
    bigFile.data = QByteArray(10000, 'x');

    const struct
    {
        const char* what;
        // Each lambda passes another record type to dataBoundReason(), and std::function gives
        // them one type for the table. In the UTF-8 case the 40 + 30 + 16 = 86 characters would
        // fit, but U+00E9 takes two bytes, which makes 40 + 30 + 32 = 102.
        std::function<QString()> check;
        const char* refusedBy; // null: passes
    } cases[] = {
        {"a parameter at its bound", [&] { return dataBoundReason(param(40, 60), bounds); }, nullptr},
        {"a parameter one byte over", [&] { return dataBoundReason(param(40, 61), bounds); }, "ecMaxParamBytes"},
        {"a parameter counted in UTF-8",
            [&] { auto p = param(40, 30); p.value += QString(16, QChar(0x00e9)); return dataBoundReason(p, bounds); },
            "ecMaxParamBytes"},
        {"a layout at its bound", [&] { return dataBoundReason(layout(3), bounds); }, nullptr},
        {"a layout one item over", [&] { return dataBoundReason(layout(4), bounds); }, "ecMaxLayoutItems"},
        {"a video wall at its bounds", [&] { return dataBoundReason(wall(2, 2, 2, 2), bounds); }, nullptr},
        {"a video wall with an item over", [&] { return dataBoundReason(wall(3, 0, 0, 0), bounds); },
            "ecMaxVideowallItems"},
        {"a video wall with a screen over", [&] { return dataBoundReason(wall(0, 3, 0, 0), bounds); },
            "ecMaxVideowallItems"},
        {"a video wall with a matrix over", [&] { return dataBoundReason(wall(0, 0, 3, 0), bounds); },
            "ecMaxVideowallItems"},
        {"a video wall matrix with an item over", [&] { return dataBoundReason(wall(0, 0, 1, 3), bounds); },
            "ecMaxVideowallItems"},
        {"a record over the record bound", [&] { return dataBoundReason(bigCamera, bounds); }, "ecMaxRecordBytes"},
        {"a stored file: a file, bounded by what a change carries", [&] { return dataBoundReason(bigFile, bounds); },
            nullptr},
        {"a list whose third item is over",
            [&] { return dataBoundReason(ApiLayoutDataList{layout(1), layout(2), layout(4)}, bounds); },
            "ecMaxLayoutItems"},
        {"a removal", [&] { return dataBoundReason(ApiIdData(WmUuid::createUuid()), bounds); }, nullptr},
    };
    for (const auto& c: cases)
    {
        const QString reason = c.check();
        if (!c.refusedBy)
        {
            EXPECT_TRUE(reason.isEmpty()) << c.what << ": " << reason.toStdString();
            continue;
        }
        // Only the setting's name is looked for, so the rest of the wording may change without
        // breaking the table.
        EXPECT_TRUE(reason.contains(QLatin1String(c.refusedBy))) << c.what << ": " << reason.toStdString();
    }
    // A list's reason starts with the zero-based index of the refused record: layout(4) is the
    // third, hence item 2.
    EXPECT_TRUE(dataBoundReason(ApiLayoutDataList{layout(1), layout(2), layout(4)}, bounds)
        .startsWith(QLatin1String("item 2: ")));
}

TEST(DataBounds, SettingsMoveTheBoundsAndMalformedValuesKeepTheDefaults)
{
    Settings settings;
    Settings::ParamsMap map;
    // Numbers are taken both as text and as a numeric variant.
    map.insert(params::maxLayoutItems, QStringLiteral("5000"));
    map.insert(params::maxParamBytes, 10);
    // From here on each value is unusable in its own way: not a number, zero, negative, and one
    // above the largest bound allowed. Each must leave its default in place and not be clamped.
    map.insert(params::maxUserStoredBytes, QStringLiteral("lots"));
    map.insert(params::maxParamsPerResource, QStringLiteral("0"));
    map.insert(params::maxRecordBytes, QStringLiteral("-1"));
    map.insert(params::maxVideowallItems, QString::number(WmDataBounds::kLargestBound + 1));
    settings.loadParams(map);
    const WmDataBounds bounds = WmDataBounds::current();
    EXPECT_EQ(5000, bounds.maxLayoutItems);
    EXPECT_EQ(10, bounds.maxParamBytes);
    EXPECT_EQ(WmDataBounds::kDefaultMaxUserStoredBytes, bounds.maxUserStoredBytes);
    EXPECT_EQ(WmDataBounds::kDefaultMaxParamsPerResource, bounds.maxParamsPerResource);
    EXPECT_EQ(WmDataBounds::kDefaultMaxRecordBytes, bounds.maxRecordBytes);
    EXPECT_EQ(WmDataBounds::kDefaultMaxVideowallItems, bounds.maxVideowallItems);
    // 4000 items are refused by smallBounds() but lie under the 5000 just loaded, so the loaded
    // bound reaches the check itself.
    EXPECT_TRUE(dataBoundReason(layout(4000), bounds).isEmpty());
}
