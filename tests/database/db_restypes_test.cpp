// Resource types: the database's tree, the XML files that complete it, and the cache.
#include "database_fixture.h"

#include "support/log_capture.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>

#include <algorithm>

using namespace ec2;
using test::DatabaseTest;

namespace {

// An MD5 digest is 16 bytes long, the length of a binary UUID, so the same text maps to the same
// id in each run. That lets the tests compute an expected id from a type's name and vendor instead
// of looking it up.
WmUuid md5(const QString& text)
{
    return WmUuid::fromRfc4122(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5));
}

// Fills the type tables by plain SQL and reads the result through the manager. Rows have to be
// inserted before the first types() call of a test, because a later read is answered from the
// cache and would not see them.
class ResourceTypesTest: public DatabaseTest
{
protected:
    // A vendor row; its row id.
    int addVendor(const QString& name)
    {
        QSqlQuery query(manager->db());
        query.prepare(QStringLiteral("INSERT INTO vms_manufacture (name) VALUES (?)"));
        query.addBindValue(name);
        EXPECT_TRUE(query.exec());
        return query.lastInsertId().toInt();
    }

    // A type row with the id the creation scripts give it; its row id.
    int addType(const QString& name, const QString& vendor = QString(), int vendorRow = 0)
    {
        // The vendor's text goes only into the guid and vendorRow only into manufacture_id, so the
        // caller has to pass a pair that belongs together. With neither given, the row has no
        // vendor.
        QSqlQuery query(manager->db());
        query.prepare(QStringLiteral("INSERT INTO vms_resourcetype (name, manufacture_id, guid) VALUES (?, ?, ?)"));
        query.addBindValue(name);
        // A null QVariant binds SQL NULL, so row 0 means "no vendor" and is not stored as a
        // reference to row 0.
        query.addBindValue(vendorRow ? QVariant(vendorRow) : QVariant(QVariant::Int));
        // A dash takes the place of a missing vendor: "M1" of "Acme" hashes "M1Acme", while a
        // vendorless "Camera" hashes "Camera-".
        query.addBindValue(md5(name + (vendor.isEmpty() ? QStringLiteral("-") : vendor)).toRfc4122());
        EXPECT_TRUE(query.exec());
        return query.lastInsertId().toInt();
    }

    // The link runs from the derived type to its parent: addParent(model, family) makes family a
    // parent of model.
    void addParent(int from, int to)
    {
        QSqlQuery query(manager->db());
        query.prepare(QStringLiteral(
            "INSERT INTO vms_resourcetype_parents (from_resourcetype_id, to_resourcetype_id) VALUES (?, ?)"));
        query.addBindValue(from);
        query.addBindValue(to);
        EXPECT_TRUE(query.exec());
    }

    // The default is a QVariant and not a string so that a test can store NULL, which is how a
    // property without a default is set up.
    void addProperty(int type, const QString& name, const QVariant& defaultValue)
    {
        QSqlQuery query(manager->db());
        query.prepare(QStringLiteral(
            "INSERT INTO vms_propertytype (resource_type_id, name, default_value) VALUES (?, ?, ?)"));
        query.addBindValue(type);
        query.addBindValue(name);
        query.addBindValue(defaultValue);
        EXPECT_TRUE(query.exec());
    }

    // Finds the row id of a type already in the table, such as those a new database starts with.
    // It gives 0 when the query fails or no row has the name.
    int typeRow(const QString& name)
    {
        QSqlQuery query(manager->db());
        query.prepare(QStringLiteral("SELECT id FROM vms_resourcetype WHERE name = ?"));
        query.addBindValue(name);
        return query.exec() && query.next() ? query.value(0).toInt() : 0;
    }

    // The list holds the database's types first and then those of the XML files, so a test can
    // split it at the row count of vms_resourcetype.
    ApiResourceTypeDataList types() { return readAll<ApiResourceTypeDataList>(); }

    // The types of one XML text read into a list that starts as `start`.
    ApiResourceTypeDataList parse(const QByteArray& xml, ApiResourceTypeDataList start = {})
    {
        // Each call overwrites the same file. Truncate drops a longer earlier text, and the close
        // before the load makes sure the buffered bytes are on disk when the loader opens the
        // path.
        const QString path = dir.filePath(QStringLiteral("types.xml"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(xml);
        file.close();
        // The loader appends to the list it is given and looks up parents in it. As start is the
        // function's own copy, the caller's base list stays unchanged and can serve the next case.
        manager->loadResourceTypeXML(path, start);
        return start;
    }

    // Returns the first match, which matters where a name is listed twice: the database entry
    // comes before the one from a file. The pointer goes into the list, so it may be used only
    // while that list lives unchanged.
    static const ApiResourceTypeData* find(const ApiResourceTypeDataList& list, const QString& name)
    {
        const auto it = std::find_if(list.begin(), list.end(), [&](const auto& t) { return t.name == name; });
        return it == list.end() ? nullptr : &*it;
    }
};

// Builds an entry as the XML loader would identify it: name and vendor are joined with nothing
// between them, and no dash is added for an empty vendor, unlike in addType.
ApiResourceTypeData type(const QString& name, const QString& vendor)
{
    ApiResourceTypeData data;
    data.name = name;
    data.vendor = vendor;
    data.id = md5(name + vendor);
    return data;
}

ApiPropertyTypeData property(const WmUuid& type, const QString& name, const QString& defaultValue)
{
    ApiPropertyTypeData data;
    data.resourceTypeId = type;
    data.name = name;
    data.defaultValue = defaultValue;
    return data;
}

} // namespace

TEST_F(ResourceTypesTest, DatabaseTypesWithParentsAndProperties)
{
    // The order of insertion matters: family gets a lower row id than other. The links of model
    // are then added family first, so the expected order, M0 before Acme Camera, can come neither
    // from the link order nor from ascending row ids.
    const int vendor = addVendor(QStringLiteral("Acme"));
    const int family = addType(QStringLiteral("Acme Camera"), QStringLiteral("Acme"), vendor);
    const int other = addType(QStringLiteral("M0"), QStringLiteral("Acme"), vendor);
    const int model = addType(QStringLiteral("M1"), QStringLiteral("Acme"), vendor);
    addParent(model, family);
    addParent(model, other);
    addParent(family, typeRow(QStringLiteral("Camera")));
    addProperty(family, QStringLiteral("MaxFPS"), QStringLiteral("30"));
    addProperty(model, QStringLiteral("MaxFPS"), QStringLiteral("15"));
    // The NULL default has to come back as an empty string and must not make the property
    // disappear.
    addProperty(model, QStringLiteral("noDefault"), QVariant(QVariant::String));

    const ApiResourceTypeDataList list = types();
    // Only the first stored entries come from the table. The checks on sorting and on the dash in
    // the id stop there, because file types follow in file order and hash their ids without a
    // dash.
    const size_t stored = size_t(count(QStringLiteral("vms_resourcetype")));
    ASSERT_GE(list.size(), stored);
    EXPECT_TRUE(std::is_sorted(list.begin(), list.begin() + stored, [](const auto& a, const auto& b) { return a.id < b.id; }));
    for (size_t i = 0; i < stored; ++i)
    {
        EXPECT_EQ(list[i].id, md5(list[i].name + (list[i].vendor.isEmpty() ? QStringLiteral("-") : list[i].vendor)))
            << list[i].name.toStdString();
    }

    const ApiResourceTypeData* familyType = find(list, QStringLiteral("Acme Camera"));
    // Both pointers lead into list, which stays alive and unchanged to the end of the test.
    const ApiResourceTypeData* modelType = find(list, QStringLiteral("M1"));
    ASSERT_TRUE(familyType && modelType);
    EXPECT_EQ(familyType->vendor, QStringLiteral("Acme"));
    EXPECT_EQ(familyType->parentId, std::vector<WmUuid>{md5(QStringLiteral("Camera-"))});
    EXPECT_EQ(familyType->propertyTypes,
        ApiPropertyTypeDataList{property(familyType->id, QStringLiteral("MaxFPS"), QStringLiteral("30"))});
    EXPECT_EQ(modelType->parentId, (std::vector<WmUuid>{md5(QStringLiteral("M0Acme")), familyType->id}))
        << "descending parent row id";
    EXPECT_EQ(modelType->propertyTypes, (ApiPropertyTypeDataList{
        property(modelType->id, QStringLiteral("MaxFPS"), QStringLiteral("15")),
        property(modelType->id, QStringLiteral("noDefault"), QString())}));
    const ApiResourceTypeData* base = find(list, QStringLiteral("Camera"));
    ASSERT_TRUE(base);
    EXPECT_TRUE(base->vendor.isEmpty());
    EXPECT_TRUE(base->parentId.empty());
}

TEST_F(ResourceTypesTest, CarriedFilesCompleteTheDatabaseTypes)
{
    const ApiResourceTypeDataList list = types();
    const size_t stored = size_t(count(QStringLiteral("vms_resourcetype")));
    // The files have to add exactly 95 entries to the database's own, so a type added to or taken
    // from a carried file changes this sum.
    ASSERT_EQ(list.size(), stored + 24 + 70 + 1);
    for (size_t i = stored; i < list.size(); ++i)
    {
        EXPECT_EQ(list[i].id, md5(list[i].name + list[i].vendor)) << list[i].name.toStdString();
        EXPECT_EQ(list[i].parentId.size(), 1u) << list[i].name.toStdString();
    }
    EXPECT_EQ(list[stored].vendor, QStringLiteral("ArecontVision")) << "files in name order";
    EXPECT_EQ(list.back().vendor, QStringLiteral("Dlink"));

    const ApiResourceTypeData* group1 = find(list, QStringLiteral("AXISP7216Group1"));
    const ApiResourceTypeData* group2 = find(list, QStringLiteral("AXISP7216Group2"));
    ASSERT_TRUE(group1 && group2);
    EXPECT_EQ(group1->parentId, std::vector<WmUuid>{md5(QStringLiteral("AXIS_ENCODERAxis"))});
    EXPECT_EQ(group1->propertyTypes, (ApiPropertyTypeDataList{property(group1->id, QStringLiteral("channelsAmount"),
        QStringLiteral("4")), property(group1->id, QStringLiteral("MaxFPS"), QStringLiteral("30"))}));
    // The parent is itself a type from a file, so loading has to make each added type available to
    // the ones after it.
    EXPECT_EQ(group2->parentId, std::vector<WmUuid>{group1->id});

    const ApiResourceTypeData* panoramic = find(list, QStringLiteral("12176"));
    ASSERT_TRUE(panoramic);
    EXPECT_EQ(panoramic->parentId, std::vector<WmUuid>{md5(QStringLiteral("8365ArecontVision"))});
    // The comparison covers order too: properties are listed as the file gives them, and the
    // commas and semicolons inside the VideoLayout value are kept as plain text.
    EXPECT_EQ(panoramic->propertyTypes, (ApiPropertyTypeDataList{
        property(panoramic->id, QStringLiteral("MaxSensorWidth"), QStringLiteral("2048")),
        property(panoramic->id, QStringLiteral("MaxSensorHeight"), QStringLiteral("1536")),
        property(panoramic->id, QStringLiteral("MaxFPS"), QStringLiteral("5")),
        property(panoramic->id, QStringLiteral("VideoLayout"), QStringLiteral("width=4;height=1;sensors=0,1,2,3"))}));

    // Defined in the database and in a file: listed twice under one id.
    const ApiResourceTypeData& dlink = list.back();
    EXPECT_EQ(dlink.name, QStringLiteral("DCS-6210"));
    EXPECT_EQ(dlink.parentId, std::vector<WmUuid>{md5(QStringLiteral("DLINK_COMMONDlink"))});
    EXPECT_EQ(dlink.propertyTypes,
        ApiPropertyTypeDataList{property(dlink.id, QStringLiteral("MaxFPS"), QStringLiteral("15"))});
    // The search starts at the front and so returns the database entry, while dlink is the last
    // element. Different addresses with equal ids prove that the file's entry was appended and not
    // merged into the stored one.
    const ApiResourceTypeData* stored6210 = find(list, QStringLiteral("DCS-6210"));
    ASSERT_TRUE(stored6210);
    EXPECT_NE(stored6210, &dlink);
    EXPECT_EQ(stored6210->id, dlink.id);
}

TEST_F(ResourceTypesTest, TheSecondReadComesFromTheCache)
{
    const ApiResourceTypeDataList first = types();
    // With the table gone, a read that went to the database would fail, so an equal second list
    // can only come from what the first read kept.
    ASSERT_TRUE(QSqlQuery(manager->db()).exec(QStringLiteral("DROP TABLE vms_resourcetype")));
    EXPECT_EQ(types(), first) << "no SQL runs for the second read";
}

TEST_F(ResourceTypesTest, AFailedReadIsNotCached)
{
    // Renaming the table makes the property query fail while the type rows remain readable, so the
    // read breaks off with only part of its data available.
    ASSERT_TRUE(QSqlQuery(manager->db()).exec(QStringLiteral("ALTER TABLE vms_propertytype RENAME TO moved")));
    {
        // doQueryNoLock leaves locking to its caller. The block ends the lock before the table is
        // renamed back and types() reads again.
        QWriteLocker lock(&manager->lock());
        ApiResourceTypeDataList list;
        EXPECT_EQ(manager->doQueryNoLock(nullptr, list), ErrorCode::dbError);
    }
    ASSERT_TRUE(QSqlQuery(manager->db()).exec(QStringLiteral("ALTER TABLE moved RENAME TO vms_propertytype")));
    // Once the table is back, a complete read has to succeed; a cached failure or an empty cached
    // list would not contain Camera.
    EXPECT_TRUE(find(types(), QStringLiteral("Camera")));
}

TEST_F(ResourceTypesTest, TypeIdByName)
{
    // A full read goes first, so the null id expected for AXISP7216Group1 is checked after the
    // file types have been listed. It also runs before the write lock is taken.
    types();
    QWriteLocker lock(&manager->lock());
    EXPECT_EQ(manager->getType(QStringLiteral("Videowall")), md5(QStringLiteral("Videowall-")));
    EXPECT_EQ(manager->getType(QStringLiteral("Axis Camera")), md5(QStringLiteral("Axis CameraAxis")));
    EXPECT_TRUE(manager->getType(QStringLiteral("none")).isNull());
    EXPECT_TRUE(manager->getType(QStringLiteral("AXISP7216Group1")).isNull()) << "XML types are not in the database";
}

TEST_F(ResourceTypesTest, XmlFiles)
{
    // The positions are used below: entry 0 is the type that a resource without a public falls
    // back to, vendor name plus " Camera". Entry 3 belongs to another vendor, so naming it as a
    // parent has to fail.
    ApiResourceTypeDataList base{type(QStringLiteral("Axis Camera"), QStringLiteral("Axis")),
        type(QStringLiteral("A"), QStringLiteral("Axis")), type(QStringLiteral("B"), QStringLiteral("Axis")),
        type(QStringLiteral("Other"), QStringLiteral("Acme"))};
    const WmUuid axisCamera = base[0].id, a = base[1].id, b = base[2].id;
    // Each case gives a text and what it should leave behind. Errors do not undo earlier work, so
    // a case can expect both added types and a warning.
    struct Case
    {
        const char* name;
        QByteArray xml;
        QStringList added;                // names of the types the file adds, in order
        // Compared only when the case adds a type; cases that add none leave it empty.
        std::vector<WmUuid> firstParents; // of the first added type
        // nullptr is a check of its own: the file must then log nothing at all.
        const char* warning;              // the start of a logged line, or nullptr
    };
    // The added names show where loading stops. A parent that can't be found at Y leaves X and
    // drops Z, though Z itself is valid. In the malformed text Y is listed although its element is
    // never closed, so a type is added when its start tag is read. At the unresolved entity
    // parsing ends, which keeps X and loses Y.
    const Case cases[] = {
        {"no public: the vendor's camera type",
            R"(<resources><oem name=" Axis "><resource name=" X "/></oem></resources>)", {"X"}, {axisCamera}, nullptr},
        {"two parents, in order", R"(<resources><oem name="Axis"><resource name="X" public="B, A"/></oem></resources>)",
            {"X"}, {b, a}, nullptr},
        {"a parent of another vendor stops the file",
            R"(<resources><oem name="Axis"><resource name="X" public="A"/><resource name="Y" public="Other"/>)"
            R"(<resource name="Z" public="A"/></oem></resources>)",
            {"X"}, {a}, "Can't find resource type \"Other\" required for resource type \"Y\""},
        {"the last type of a name wins",
            R"(<resources><oem name="Axis"><resource name="A" public="B"/><resource name="X" public="A"/></oem></resources>)",
            {"A", "X"}, {b}, nullptr},
        {"a type named like a database type is listed again with the same id",
            R"(<resources><oem name="Axis"><resource name="B" public="A"/></oem></resources>)", {"B"}, {a}, nullptr},
        {"a resource before any oem", R"(<resources><resource name="X" public="A"/></resources>)", {}, {},
            "Vendor for resource \"resource\" not found"},
        {"a resource without a name", R"(<resources><oem name="Axis"><resource public="A"/></oem></resources>)", {}, {},
            "Invalid XML format. Resource name missing"},
        {"a param outside a resource",
            R"(<resources><oem name="Axis"><resource name="X" public="A"/><param name="p"/></oem></resources>)", {"X"},
            {a}, "Invalid XML format. You should specify resource type before params"},
        {"a param without a name",
            R"(<resources><oem name="Axis"><resource name="X" public="A"><params><param default_value="1"/>)"
            R"(</params></resource></oem></resources>)", {"X"}, {a}, "Invalid XML format. Param name missing"},
        {"malformed XML keeps what came before",
            R"(<resources><oem name="Axis"><resource name="X" public="A"/><resource name="Y" public="A"></oem>)",
            {"X", "Y"}, {a}, "Can't parse XML file "},
        {"an external entity is not resolved",
            "<!DOCTYPE resources [<!ENTITY ext SYSTEM \"file:///etc/hostname\">]>"
            R"(<resources><oem name="Axis"><resource name="X" public="A"/>&ext;<resource name="Y" public="A"/>)"
            R"(</oem></resources>)", {"X"}, {a}, "Can't parse XML file "},
        {"an external document type is never fetched: the file reads as without it",
            R"(<!DOCTYPE resources SYSTEM "file:///etc/hostname"><resources><oem name="Axis">)"
            R"(<resource name="X" public="A"/></oem></resources>)", {"X"}, {a}, nullptr},
    };
    for (const Case& c: cases)
    {
        // A new capture for each case keeps the lines of one file from satisfying or spoiling the
        // check of the next.
        test::LogCapture log;
        const ApiResourceTypeDataList list = parse(c.xml, base);
        QStringList added;
        // The first four entries are the base list; whatever follows was added by the file.
        for (size_t i = base.size(); i < list.size(); ++i)
        {
            added.append(list[i].name);
            // The first case writes the vendor as " Axis " and the type as " X ", so these checks
            // also show that both are trimmed before the id is hashed.
            EXPECT_EQ(list[i].vendor, QStringLiteral("Axis")) << c.name;
            EXPECT_EQ(list[i].id, md5(list[i].name + QStringLiteral("Axis"))) << c.name;
        }
        EXPECT_EQ(added, c.added) << c.name;
        // Without an added type, list[base.size()] would lie past the end of the list.
        if (!c.added.isEmpty())
        {
            EXPECT_EQ(list[base.size()].parentId, c.firstParents) << c.name;
        }
        const QStringList lines = log.lines();
        if (c.warning)
        {
            // One line with the right start is enough, and other lines may be logged beside it.
            // Matching only the start leaves room for details after it, such as those following
            // "Can't parse XML file ".
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                [&](const QString& line) { return line.startsWith(QLatin1String(c.warning)); }))
                << c.name << ": " << lines.join(QLatin1Char('\n')).toStdString();
        }
        else
        {
            EXPECT_TRUE(lines.isEmpty()) << c.name << ": " << lines.join(QLatin1Char('\n')).toStdString();
        }
    }
}

TEST_F(ResourceTypesTest, XmlParams)
{
    // Spaces around the name and the default are trimmed, so " a " and " 1 " become "a" and "1".
    // The second param has no default_value and is still kept, with an empty default.
    const ApiResourceTypeDataList list = parse(R"(<resources><oem name="V"><resource name="X" public="">)"
        R"(<params><param name=" a " default_value=" 1 "/><param name="b"/></params></resource></oem></resources>)",
        {type(QStringLiteral("V Camera"), QStringLiteral("V"))});
    ASSERT_EQ(list.size(), 2u);
    const WmUuid x = md5(QStringLiteral("XV"));
    EXPECT_EQ(list[1].parentId, std::vector<WmUuid>{list[0].id}) << "an empty public names the vendor's camera type";
    EXPECT_EQ(list[1].propertyTypes, (ApiPropertyTypeDataList{property(x, QStringLiteral("a"), QStringLiteral("1")),
        property(x, QStringLiteral("b"), QString())}));
}

TEST_F(ResourceTypesTest, UnreadableFileAddsNothing)
{
    // A file that can't be opened is passed over in silence: no type is added and, unlike for a
    // malformed file, no line is logged.
    test::LogCapture log;
    ApiResourceTypeDataList list;
    manager->loadResourceTypeXML(dir.filePath(QStringLiteral("missing.xml")), list);
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(log.lines().isEmpty());
}

TEST_F(ResourceTypesTest, FilesBesideTheProgram)
{
    // applicationDirPath() needs an application object. QCoreApplication takes argc by reference,
    // so argc and argv are locals declared before it and outlive it.
    int argc = 1;
    char name[] = "database_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    QDir folder(QCoreApplication::applicationDirPath());
    // Noted before mkpath creates the folder, so that the cleanup removes the folder only if this
    // test made it.
    const bool made = !folder.exists(QStringLiteral("resources"));
    ASSERT_TRUE(folder.mkpath(QStringLiteral("resources")));
    // The random id keeps runs that share the program's folder from using the same file, and the
    // zz_ prefix puts it late in name order.
    const QString path = folder.filePath(QStringLiteral("resources/zz_%1.xml").arg(WmUuid::createUuid().toSimpleString()));
    {
        // The block closes the file, and so flushes it, before types() reads it.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(R"(<resources><oem name="Dlink"><resource name="DCS-9999" public="DCS-6210"/></oem></resources>)");
    }
    const ApiResourceTypeDataList list = types();
    // Cleanup comes before the assertions, since a failing ASSERT returns at once and would leave
    // the file for later runs to pick up.
    QFile::remove(path);
    if (made)
        folder.rmdir(QStringLiteral("resources"));

    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.back().name, QStringLiteral("DCS-9999")) << "read after the carried files";
    // The parent is not defined in this file, so files beside the program can build on types
    // listed earlier.
    EXPECT_EQ(list.back().parentId, std::vector<WmUuid>{md5(QStringLiteral("DCS-6210Dlink"))});
}
