// WmJsonTransactionSerializer: the process-wide printer of transactions as JSON for the
// peers that asked for the JSON data format. The line form {"tran": ...} of a logged
// transaction (non-null dbID and a sequence) is cached by its whole envelope (persistent
// info, command, peer id, local flag), at most 100 texts, least recently used first out:
// the envelope is everything of the text but the params, and under one stamp the log holds
// one transaction's params. A filler marker made from another transaction's stamp is
// therefore a text of its own. The framed form {"header": ..., "tran": ...} is printed on
// every call by serializedTransactionWithHeader, and spliced from the cached line form and
// the printed header by framedTransaction. Texts are compact JSON with keys in ascending
// order, written by WmJsonWriter (the bytes Qt's compact printing gives).
//
// Ownership: the message bus creates and destroys the one instance (Singleton); the cache
// owns its texts and callers get copies. Threading: any thread; m_mutex (a leaf lock)
// covers a whole serializedTransaction call, printing included; the framed form takes no
// lock.
#pragma once

#include "transaction/transaction.h"
#include "transaction/transaction_transport_header.h"

#include "common/concurrency/singleton.h"

#include <QtCore/QByteArray>
#include <QtCore/QCache>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>

namespace ec2 {

// Seeded byte-array hash of dbID (16 bytes) and timestamp (native order), sequence as seed.
uint qHash(const WmAbstractTransaction::PersistentInfo& info);
// The persistent info's hash mixed with the command, the peer id and the local flag.
uint qHash(const WmAbstractTransaction& envelope);

class WmJsonTransactionSerializer: public Singleton<WmJsonTransactionSerializer>
{
public:
    static constexpr int kMaxCachedTexts = 100;

    WmJsonTransactionSerializer();
    ~WmJsonTransactionSerializer();

    // The line form; a cached text is returned for a transaction with the same envelope.
    template<class T>
    QByteArray serializedTransaction(const WmTransaction<T>& tran)
    {
        QMutexLocker lock(&m_mutex);
        const bool cacheable = tran.persistentInfo.namesOneTransaction();
        const WmAbstractTransaction& key = tran;
        if (cacheable)
        {
            if (const QByteArray* cached = m_cache.object(key))
                return *cached;
        }
        const QByteArray text = lineForm(tran);
        if (cacheable)
            m_cache.insert(key, new QByteArray(text), 1);
        return text;
    }

    // The line form printed anew, without the cache.
    template<class T>
    static QByteArray lineForm(const WmTransaction<T>& tran)
    {
        QByteArray text;
        text.reserve(1024);
        WmJsonWriter writer(&text);
        writer.writeRaw("{\"tran\":", 8);
        WmJsonText::write(&writer, tran);
        writer.writeChar('}');
        return text;
    }

    // The framed form, printed anew on every call ("header" sorts before "tran").
    template<class T>
    static QByteArray serializedTransactionWithHeader(const WmTransaction<T>& tran,
        const WmTransactionTransportHeader& header)
    {
        QByteArray frame;
        frame.reserve(1024);
        WmJsonWriter writer(&frame);
        writer.writeRaw("{\"header\":", 10);
        WmJsonText::write(&writer, header);
        writer.writeRaw(",\"tran\":", 8);
        WmJsonText::write(&writer, tran);
        writer.writeChar('}');
        return frame;
    }

    // The framed form's bytes, with the transaction's text taken from the line form (and
    // so from the cache): compact printing puts "header" before "tran", and each member's
    // text does not depend on its siblings. Falls back to printing anew when the line form
    // is not the expected {"tran":...}.
    template<class T>
    QByteArray framedTransaction(const WmTransaction<T>& tran, const WmTransactionTransportHeader& header)
    {
        const QByteArray line = serializedTransaction(tran);
        if (!line.startsWith("{\"tran\":") || !line.endsWith('}'))
            return serializedTransactionWithHeader(tran, header);
        QByteArray frame;
        frame.reserve(256 + line.size());
        WmJsonWriter writer(&frame);
        writer.writeRaw("{\"header\":", 10);
        WmJsonText::write(&writer, header);
        writer.writeChar(',');
        writer.writeRaw(line.constData() + 1, line.size() - 1);
        return frame;
    }

    int cachedCount() const;

private:
    mutable QMutex m_mutex;
    QCache<WmAbstractTransaction, QByteArray> m_cache;
};

} // namespace ec2
