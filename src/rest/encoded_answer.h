// WmEncodedAnswer: the body of a large read answer (the whole configuration, every
// resource parameter), written in any of the four answer formats (compact or indented
// JSON, UBJSON, XML, CSV) as the database hands over its records
// (WmDbManager::visitFullInfoNoLock, forEachResourceParamBatchNoLock), with what the asking
// user may not see blanked or left out on the way. The answer is all a read holds, never
// the records beside it: memory in proportion to what is sent. It is kept in parts of
// about kPartBytes, never grown as one block (a growing block is copied, or leaves its
// smaller selves behind in the allocator), and the connection writes the parts one after
// another, letting each go once written. The bytes, joined, are those of the whole value
// encoded at once (QJson::serialized and formatJSonString, WmUbjson::serialized,
// WmXml::serialized, and for CSV a list with its header line or a record as its one line).
//
// What such answers hold at once in the whole process is bounded
// (WmDataBounds::maxAnswerBytesInMemory), whatever their format: an answer takes its room
// part by part from WmAnswerLease and gives it back when the connection has written it (or
// it is dropped); a read that would go beyond stops, and its request ends with 503 and the
// reason.
//
// The visitor protocol: begin(name) opens a list that is a member of the record, or
// beginList<Item>() the list that is the answer itself; records(batch) appends records
// (false: never), end() closes the list; finish() closes the record and hands over the
// parts. One per answer; one thread.
#pragma once

#include "rest/rest_access_rights.h"

#include "common/api/ec2_error_code.h"
#include "common/encoding/wm_csv.h"
#include "common/encoding/wm_json_formatter.h"
#include "common/encoding/wm_json_writer.h"
#include "common/encoding/wm_serialization_format.h"
#include "common/encoding/wm_ubjson_serialization.h"
#include "common/encoding/wm_xml.h"

#include <QtCore/QByteArray>

#include <memory>

#include <type_traits>
#include <vector>

namespace ec2 {

class WmDbManager;

// The room one answer holds of the process's bound; all of it given back when the lease goes.
class WmAnswerLease
{
public:
    WmAnswerLease() = default;
    WmAnswerLease(const WmAnswerLease&) = delete;
    WmAnswerLease& operator=(const WmAnswerLease&) = delete;
    ~WmAnswerLease();

    // False, and nothing taken, when the process's answers hold the bound already.
    bool take(qint64 bytes);
    // What every answer of the process holds now.
    static qint64 heldInProcess();

private:
    qint64 m_bytes = 0;
};

class WmEncodedAnswer
{
public:
    // What the answer leaves out for its user: credentials, and the parameters of these
    // resources (the administrators' settings).
    struct View
    {
        bool hidesCredentials = false;
        std::vector<WmUuid> settingsOwners;
    };

    // Whether answers of this format are written as they are read: each of the four.
    static bool encodesAsRead(Wm::SerializationFormat format);

    // `asRecord`: the lists are the members of one record (JSON object, UBJSON field array,
    // XML elements, the fields of one CSV line), else the answer is one list.
    // `extraFormatting`: JSON indented.
    WmEncodedAnswer(Wm::SerializationFormat format, bool extraFormatting, View view, bool asRecord);
    ~WmEncodedAnswer();

    static constexpr int kPartBytes = 1024 * 1024;

    Wm::SerializationFormat format() const { return m_format; }
    // The process holds too much in such answers already: the read stopped.
    bool overBound() const { return m_overBound; }
    // The room the answer holds, to be let go once its parts are written.
    std::shared_ptr<WmAnswerLease> lease() const { return m_lease; }

    void begin(const char* name);
    template<class Item>
    void beginList();
    template<class Item>
    bool records(std::vector<Item>& batch);
    void end();
    std::vector<QByteArray> finish();

    // The parts as one block, for a caller that has no connection to hand them to.
    static QByteArray joined(std::vector<QByteArray> parts);

private:
    class PartsDevice;

    template<class Item>
    bool keep(Item* item) const;
    template<class Item>
    void write(const Item& item);
    // The part being written; a new one once it holds kPartBytes.
    QByteArray* part();
    // Where JSON text goes: compact JSON straight into the part; indented JSON and the JSON
    // of a CSV field first into m_json, which passJson() then writes in its final form.
    QByteArray* jsonText();
    void passJson();
    bool writesCsvFields() const { return m_format == Wm::SerializationFormat::csv && m_asRecord; }

    const Wm::SerializationFormat m_format;
    const bool m_extraFormatting;
    const View m_view;
    const bool m_asRecord;
    std::vector<QByteArray> m_parts;
    const std::shared_ptr<WmAnswerLease> m_lease = std::make_shared<WmAnswerLease>();
    bool m_overBound = false;
    bool m_firstList = true;
    bool m_firstRecord = true;
    size_t m_countPart = 0; // UBJSON: the part that holds the open list's count alone
    int m_count = 0;
    QByteArray m_json;
    WmJsonFormatter m_formatter;
    std::unique_ptr<PartsDevice> m_device; // XML: the writer's output, into the parts
    std::unique_ptr<QXmlStreamWriter> m_xml;
};

template<class Item>
bool WmEncodedAnswer::keep(Item* item) const
{
    if constexpr (std::is_same_v<Item, ApiUserData> || std::is_same_v<Item, ApiStreamHubData>)
    {
        if (m_view.hidesCredentials)
            hideCredentials(item);
    }
    if constexpr (std::is_same_v<Item, ApiResourceParamWithRefData>)
        return !touchesSettings(*item, m_view.settingsOwners);
    return true;
}

template<class Item>
void WmEncodedAnswer::beginList()
{
    if (m_format == Wm::SerializationFormat::csv)
    {
        WmCsvStreamWriter writer(part());
        WmCsv::writeHeader<Item>(QString(), &writer);
        writer.writeEndline();
    }
    begin(nullptr);
}

template<class Item>
void WmEncodedAnswer::write(const Item& item)
{
    switch (m_format)
    {
        case Wm::SerializationFormat::ubjson:
        {
            WmUbjson::Writer writer(part());
            WmUbjson::write(&writer, item);
            ++m_count;
            return;
        }
        case Wm::SerializationFormat::xml:
            m_xml->writeStartElement(QStringLiteral("element"));
            WmXml::write(item, m_xml.get());
            m_xml->writeEndElement();
            return;
        case Wm::SerializationFormat::csv:
            if (m_asRecord)
                break; // the list is one field: its JSON text
            {
                WmCsvStreamWriter writer(part());
                WmCsv::write(item, &writer);
                writer.writeEndline();
            }
            return;
        default:
            break;
    }
    // A CSV field opens its list with its first record: an empty list is "[]", unquoted,
    // and a list of records holds quotes, so the field is quoted.
    if (m_firstRecord && writesCsvFields())
        part()->append('"');
    WmJsonWriter writer(jsonText());
    if (!m_firstRecord || writesCsvFields())
        writer.writeChar(m_firstRecord ? '[' : ',');
    WmJsonText::write(&writer, item);
    passJson();
}

template<class Item>
bool WmEncodedAnswer::records(std::vector<Item>& batch)
{
    for (Item& item: batch)
    {
        if (m_overBound)
            return false;
        if (!keep(&item))
            continue;
        write(item);
        m_firstRecord = false;
    }
    batch.clear();
    return !m_overBound;
}

// The reads that fill such an answer, inside the caller's read (ReadScope): the whole
// configuration (an answer made asRecord), and the parameters of one resource or of all
// for the null id (an answer that is one list).
ErrorCode readFullInfoEncoded(WmDbManager* db, WmEncodedAnswer* answer);
ErrorCode readResourceParamsEncoded(WmDbManager* db, const WmUuid& resourceId, WmEncodedAnswer* answer);

} // namespace ec2
