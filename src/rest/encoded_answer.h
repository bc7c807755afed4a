// WmEncodedAnswer: the body of a large read answer (the whole configuration, every
// resource parameter), written in compact JSON or UBJSON as the database hands over its
// records (WmDbManager::visitFullInfoNoLock, forEachResourceParamBatchNoLock), with what
// the asking user may not see blanked or left out on the way. The answer is all a read
// holds, never the records beside it: memory in proportion to what is sent. It is kept in
// parts of about kPartBytes, never grown as one block (a growing block is copied, or
// leaves its smaller selves behind in the allocator), and the connection writes the parts
// one after another, letting each go once written. The bytes, joined, are those of the
// whole value encoded at once (QJson::serialized, WmUbjson::serialized).
//
// What such answers hold at once in the whole process is bounded
// (WmDataBounds::maxAnswerBytesInMemory): an answer takes its room part by part from
// WmAnswerLease and gives it back when the connection has written it (or it is dropped);
// a read that would go beyond stops, and its request ends with 503 and the reason.
//
// The visitor protocol: begin(name) opens a list (a member of the record, or with a null
// name the answer itself), records(batch) appends records (false: never), end() closes it;
// finish() closes the record and hands over the parts. One per answer; one thread.
#pragma once

#include "rest/rest_access_rights.h"

#include "common/api/ec2_error_code.h"
#include "common/encoding/wm_json_writer.h"
#include "common/encoding/wm_serialization_format.h"
#include "common/encoding/wm_ubjson_serialization.h"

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

    // Whether answers of this format are written as they are read (the others are encoded whole).
    static bool encodesAsRead(Wm::SerializationFormat format, bool extraFormatting);

    // `asRecord`: the lists are the members of one record (JSON object, UBJSON field array),
    // else the answer is one list.
    WmEncodedAnswer(Wm::SerializationFormat format, View view, bool asRecord);

    static constexpr int kPartBytes = 1024 * 1024;

    Wm::SerializationFormat format() const { return m_format; }
    // The process holds too much in such answers already: the read stopped.
    bool overBound() const { return m_overBound; }
    // The room the answer holds, to be let go once its parts are written.
    std::shared_ptr<WmAnswerLease> lease() const { return m_lease; }

    void begin(const char* name);
    template<class Item>
    bool records(std::vector<Item>& batch);
    void end();
    std::vector<QByteArray> finish();

    // The parts as one block, for a caller that has no connection to hand them to.
    static QByteArray joined(std::vector<QByteArray> parts);

private:
    template<class Item>
    bool keep(Item* item) const;
    // The part being written; a new one once it holds kPartBytes.
    QByteArray* part();

    const Wm::SerializationFormat m_format;
    const View m_view;
    const bool m_asRecord;
    std::vector<QByteArray> m_parts;
    const std::shared_ptr<WmAnswerLease> m_lease = std::make_shared<WmAnswerLease>();
    bool m_overBound = false;
    bool m_firstList = true;
    bool m_firstRecord = true;
    size_t m_countPart = 0; // UBJSON: the part that holds the open list's count alone
    int m_count = 0;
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
bool WmEncodedAnswer::records(std::vector<Item>& batch)
{
    for (Item& item: batch)
    {
        if (m_overBound)
            return false;
        if (!keep(&item))
            continue;
        if (m_format == Wm::SerializationFormat::json)
        {
            WmJsonWriter writer(part());
            if (!m_firstRecord)
                writer.writeChar(',');
            m_firstRecord = false;
            WmJsonText::write(&writer, item);
        }
        else
        {
            WmUbjson::Writer writer(part());
            WmUbjson::write(&writer, item);
            ++m_count;
        }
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
