/*
 * Encodes an answer piece by piece as its records arrive and charges its memory to one counter for
 * the process. The constructor writes what stands before the first list, begin() and end() frame a
 * list, and finish() closes the answer and moves the parts out, so the calls must come in that
 * order. Records reach the parts through part(), where the charge is made; JSON that needs
 * rewriting waits in m_json for passJson(). A refused charge sets m_overBound for good.
 */
#include "encoded_answer.h"

#include "base/data_bounds.h"
#include "database/db_manager.h"

#include "common/encoding/wm_ubjson.h"

#include <QtCore/QIODevice>
#include <QtCore/QtEndian>

#include <algorithm>
#include <atomic>
#include <limits>

namespace ec2 {

namespace {

// The count of a UBJSON container as the writer puts it: the smallest of three forms.
QByteArray ubjsonCount(int count)
{
    QByteArray bytes;
    // A count of 200 takes two bytes and 300 takes three: the Int16 marker, then 0x01 0x2C, high
    // byte first.
    if (count <= 255)
    {
        bytes.append(char(WmUbjson::UInt8Marker));
        bytes.append(char(count));
    }
    else if (count <= 32767)
    {
        bytes.resize(3);
        bytes[0] = char(WmUbjson::Int16Marker);
        qToBigEndian(qint16(count), bytes.data() + 1);
    }
    else
    {
        bytes.resize(5);
        bytes[0] = char(WmUbjson::Int32Marker);
        qToBigEndian(qint32(count), bytes.data() + 1);
    }
    return bytes;
}

// The sum of m_bytes over the live leases: take() adds to both, and the destructor subtracts.
std::atomic<qint64> g_heldInProcess{0};

} // namespace

WmAnswerLease::~WmAnswerLease()
{
    g_heldInProcess -= m_bytes;
}

bool WmAnswerLease::take(qint64 bytes)
{
    const qint64 bound = WmDataBounds::current().maxAnswerBytesInMemory;
    qint64 held = g_heldInProcess.load();
    // When compare_exchange_weak() fails it puts the counter's present value into held, so the
    // bound is tested again and two answers cannot both take the last room. Reaching the bound
    // exactly is allowed: with 3 of 4 MiB held, 1 MiB more passes.
    do
    {
        if (held + bytes > bound)
            return false;
    } while (!g_heldInProcess.compare_exchange_weak(held, held + bytes));
    m_bytes += bytes;
    return true;
}

qint64 WmAnswerLease::heldInProcess()
{
    return g_heldInProcess.load();
}

// The XML writer's output: appended to the answer's parts as it comes.
class WmEncodedAnswer::PartsDevice: public QIODevice
{
public:
    explicit PartsDevice(WmEncodedAnswer* answer): m_answer(answer) { open(QIODevice::WriteOnly); }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 size) override
    {
        m_answer->part()->append(data, int(size));
        return size;
    }

private:
    WmEncodedAnswer* const m_answer;
};

bool WmEncodedAnswer::encodesAsRead(Wm::SerializationFormat format)
{
    switch (format)
    {
        case Wm::SerializationFormat::json:
        case Wm::SerializationFormat::ubjson:
        case Wm::SerializationFormat::xml:
        case Wm::SerializationFormat::csv:
            return true;
    }
    return false;
}

WmEncodedAnswer::WmEncodedAnswer(Wm::SerializationFormat format, bool extraFormatting, View view, bool asRecord):
    m_format(format),
    m_extraFormatting(extraFormatting && format == Wm::SerializationFormat::json),
    m_view(std::move(view)),
    m_asRecord(asRecord)
{
    switch (m_format)
    {
        case Wm::SerializationFormat::json:
            if (m_asRecord)
            {
                jsonText()->append('{');
                passJson();
            }
            break;
        case Wm::SerializationFormat::ubjson:
            if (m_asRecord)
                part()->append(char(WmUbjson::ArrayStartMarker));
            break;
        case Wm::SerializationFormat::xml:
            m_device = std::make_unique<PartsDevice>(this);
            m_xml = std::make_unique<QXmlStreamWriter>(m_device.get());
            m_xml->writeStartDocument();
            m_xml->writeStartElement(QStringLiteral("reply"));
            break;
        case Wm::SerializationFormat::csv:
            break;
    }
}

// Defined here because destroying m_device needs the complete PartsDevice, which the header only
// declares.
WmEncodedAnswer::~WmEncodedAnswer() = default;

// The size is checked only before an append, so one append is never split and a part may end
// beyond kPartBytes. Use the pointer only until the next call that may add a part, since m_parts
// can then move its elements.
QByteArray* WmEncodedAnswer::part()
{
    if (m_parts.empty() || m_parts.back().size() >= kPartBytes)
    {
        // Room for the part and what its last record may add beyond it.
        if (!m_lease->take(kPartBytes))
            m_overBound = true;
        // After a refusal a part is still added, because callers append through the pointer
        // without a check; only the reserve is skipped, and records() writes no further record.
        m_parts.emplace_back();
        if (!m_overBound)
            m_parts.back().reserve(kPartBytes + kPartBytes / 4);
    }
    return &m_parts.back();
}

QByteArray* WmEncodedAnswer::jsonText()
{
    return m_extraFormatting || writesCsvFields() ? &m_json : part();
}

void WmEncodedAnswer::passJson()
{
    if (m_json.isEmpty())
        return;
    if (m_extraFormatting)
    {
        m_formatter.append(m_json, part());
    }
    else
    {
        // Within a quoted CSV field a quote is doubled.
        QByteArray* out = part();
        // The text {"a":1} leaves as {""a"":1}. The quotes around the whole field are appended by
        // write() and end() directly to the part, so they stay single.
        for (const char c: qAsConst(m_json))
        {
            if (c == '"')
                out->append('"');
            out->append(c);
        }
    }
    m_json.clear();
}

void WmEncodedAnswer::begin(const char* name)
{
    m_firstRecord = true;
    m_count = 0;
    const bool first = m_firstList;
    m_firstList = false;
    switch (m_format)
    {
        case Wm::SerializationFormat::json:
        {
            QByteArray* text = jsonText();
            if (m_asRecord)
            {
                if (!first)
                    text->append(',');
                WmJsonWriter(text).writePlainString(name);
                text->append(':');
            }
            text->append('[');
            passJson();
            return;
        }
        case Wm::SerializationFormat::ubjson:
            part()->append(char(WmUbjson::ArrayStartMarker));
            part()->append(char(WmUbjson::ContainerSizeMarker));
            // The count is known once the list is complete: it gets a part of its own, filled then.
            m_parts.emplace_back();
            // Kept as an index, as later parts may move the vector's elements. The further empty
            // part below takes the records; without it they would join the count's part and be
            // overwritten in end().
            m_countPart = m_parts.size() - 1;
            m_parts.emplace_back();
            return;
        case Wm::SerializationFormat::xml:
            if (m_asRecord)
                m_xml->writeStartElement(QLatin1String(name));
            return;
        case Wm::SerializationFormat::csv:
            // Only the separator is written here; write() adds the opening quote and bracket with
            // the first record, so that end() can still choose the empty form.
            if (m_asRecord && !first)
                part()->append(',');
            return;
    }
}

void WmEncodedAnswer::end()
{
    switch (m_format)
    {
        case Wm::SerializationFormat::json:
            jsonText()->append(']');
            passJson();
            return;
        case Wm::SerializationFormat::ubjson:
            // m_count rises in write(), so records that keep() rejects are not counted. An array
            // with a stated count takes no end marker, so nothing follows it.
            m_parts[m_countPart] = ubjsonCount(m_count);
            return;
        case Wm::SerializationFormat::xml:
            if (m_asRecord)
                m_xml->writeEndElement();
            return;
        case Wm::SerializationFormat::csv:
            // m_firstRecord is still true when no record was written, so a record of three lists
            // with an empty middle one reads "[...]",[],"[...]".
            if (m_asRecord)
                part()->append(m_firstRecord ? "[]" : "]\"");
            return;
    }
}

std::vector<QByteArray> WmEncodedAnswer::finish()
{
    switch (m_format)
    {
        case Wm::SerializationFormat::json:
            if (m_asRecord)
            {
                jsonText()->append('}');
                passJson();
            }
            break;
        case Wm::SerializationFormat::ubjson:
            if (m_asRecord)
                part()->append(char(WmUbjson::ArrayEndMarker));
            break;
        case Wm::SerializationFormat::xml:
            m_xml->writeEndElement();
            m_xml->writeEndDocument();
            break;
        case Wm::SerializationFormat::csv:
            break; // a record is one line without its end; a list's lines end each
    }
    // The parts leave, but the lease stays charged until its last shared owner lets go; nothing
    // may be written to the answer afterwards.
    return std::move(m_parts);
}

QByteArray WmEncodedAnswer::joined(std::vector<QByteArray> parts)
{
    // Summed in 64 bits, so that many parts cannot overflow an int before the clamp below.
    qint64 size = 0;
    for (const QByteArray& part: parts)
        size += part.size();
    QByteArray result;
    result.reserve(int(std::min<qint64>(size, std::numeric_limits<int>::max())));
    for (QByteArray& part: parts)
    {
        result.append(part);
        part = QByteArray();
    }
    return result;
}

ErrorCode readFullInfoEncoded(WmDbManager* db, WmEncodedAnswer* answer)
{
    // A JSON object's members print by name; the other formats' fields in declaration order.
    const ErrorCode result = db->visitFullInfoNoLock(*answer, answer->format() == Wm::SerializationFormat::json);
    // A refused part outranks the database's own result, since the list may then lack records.
    return answer->overBound() ? ErrorCode::unavailable : result;
}

ErrorCode readResourceParamsEncoded(WmDbManager* db, const WmUuid& resourceId, WmEncodedAnswer* answer)
{
    answer->beginList<ApiResourceParamWithRefData>();
    const ErrorCode result = db->forEachResourceParamBatchNoLock(resourceId, WmDbManager::kFullInfoBatchBytes,
        [answer](ApiResourceParamWithRefDataList& batch) { return answer->records(batch); });
    answer->end();
    return answer->overBound() ? ErrorCode::unavailable : result;
}

} // namespace ec2
