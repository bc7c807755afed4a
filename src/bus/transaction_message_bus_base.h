// WmTransactionMessageBusBase: what the senders of the library need of the process-wide
// message bus: sending one typed transaction to peers (sendTransaction), and the queued
// send of a local change (SendTransactionFunction), which addresses a local-only
// transaction to the alive client peers and any other to every peer. The bus derives
// from it and implements the two virtual operations; tests put an observer in its place.
//
// Ownership: the connection factory creates and deletes the one bus, which registers
// itself as the process-wide instance (Singleton); instance() is null without one.
// Threading: senders call from any thread. The bus serialises sends under its own mutex,
// so a sender must not hold the database lock while it sends. A WmBusTransaction view
// lives only for the send call that gets it.
#pragma once

#include "rest/rest_access_rights.h"
#include "transaction/transaction.h"
#include "transport/transaction_transport.h"
#include "transaction/ubjson_transaction_serializer.h"

#include "common/concurrency/singleton.h"
#include "common/identity/wm_uuid.h"

#include <QtCore/QByteArray>
#include <QtCore/QSet>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace ec2 {

// One transaction on its way to peers, seen without its record type.
class WmBusTransaction
{
public:
    virtual ~WmBusTransaction() = default;

    virtual const WmAbstractTransaction& envelope() const = 0;
    // The UBJSON bytes of the whole transaction; a stamped transaction's bytes come from the
    // serializer's cache, where its log row put them.
    virtual QByteArray ubjson() const = 0;
    // Hands the typed transaction to the transport, which encodes it for its peer.
    virtual void sendThrough(WmTransactionTransport* transport, const WmTransactionTransportHeader& header) const = 0;
    // The same for a client whose user is no administrator: a copy without credentials and
    // settings (rest_access_rights.h), or nothing when the record is not for that user. Null
    // administrators (they could not be read): nothing of a record that has a user view.
    virtual void sendUserViewThrough(WmTransactionTransport* transport, const WmTransactionTransportHeader& header,
        const std::vector<WmUuid>* administrators) const = 0;
};

namespace detail {

template<class T>
class TypedBusTransaction: public WmBusTransaction
{
public:
    explicit TypedBusTransaction(const WmTransaction<T>& tran): m_tran(tran) {}

    const WmAbstractTransaction& envelope() const override { return m_tran; }
    QByteArray ubjson() const override
    {
        WmUbjsonTransactionSerializer* serializer = WmUbjsonTransactionSerializer::instance();
        return serializer ? serializer->serializedTransaction(m_tran) : WmUbjson::serialized(m_tran);
    }
    void sendThrough(WmTransactionTransport* transport, const WmTransactionTransportHeader& header) const override
    {
        transport->sendTransaction(m_tran, header);
    }
    void sendUserViewThrough(WmTransactionTransport* transport, const WmTransactionTransportHeader& header,
        const std::vector<WmUuid>* administrators) const override
    {
        if constexpr (HasUserView<T>::value)
        {
            if (!administrators)
                return;
            // One view for every such client of this send, and one encoding of it for those
            // that read UBJSON: their queues share its bytes rather than hold a copy each.
            if (!m_userView)
            {
                m_userView.emplace(m_tran);
                m_userViewShown = restrictToUserView(&m_userView->params, *administrators);
            }
            if (!m_userViewShown)
                return;
            const ApiPeerData peer = transport->remotePeer();
            if (peer.peerType == Wm::PeerType::mobileClient || peer.dataFormat != Wm::SerializationFormat::ubjson)
            {
                transport->sendTransaction(*m_userView, header, WmTransactionTransport::Encoding::uncached);
                return;
            }
            if (m_userViewUbjson.isNull())
                m_userViewUbjson = WmUbjson::serialized(*m_userView);
            transport->sendSerializedTransaction(Wm::SerializationFormat::ubjson, m_userViewUbjson, header);
        }
        else
        {
            sendThrough(transport, header);
        }
    }

private:
    const WmTransaction<T>& m_tran;
    mutable std::optional<WmTransaction<T>> m_userView;
    mutable bool m_userViewShown = false;
    mutable QByteArray m_userViewUbjson;
};

} // namespace detail

class WmTransactionMessageBusBase: public Singleton<WmTransactionMessageBusBase>
{
public:
    virtual ~WmTransactionMessageBusBase() = default;

    // Sends to the given peers, every peer for an empty set. Nothing comes back: the bus
    // sends nothing while it has no established connection.
    template<class T>
    void sendTransaction(const WmTransaction<T>& tran, const QSet<WmUuid>& dstPeers = QSet<WmUuid>())
    {
        const detail::TypedBusTransaction<T> view(tran);
        sendTransactionImpl(view, dstPeers);
    }

    // The alive peers that are not servers: the only receivers of a local transaction.
    virtual QSet<WmUuid> aliveClientPeers() const = 0;

protected:
    virtual void sendTransactionImpl(const WmBusTransaction& tran, const QSet<WmUuid>& dstPeers) = 0;
};

// The queued send of one change: no arguments, no result, bound to its own copy.
using SendTransactionFunction = std::function<void()>;

namespace detail {

template<class T>
void sendToBus(const WmTransaction<T>& tran)
{
    WmTransactionMessageBusBase* bus = WmTransactionMessageBusBase::instance();
    if (!bus)
        return;
    if (!tran.isLocal)
    {
        bus->sendTransaction(tran);
        return;
    }
    // A local transaction reaches this server's clients only, and nobody when none is alive.
    const QSet<WmUuid> clients = bus->aliveClientPeers();
    if (!clients.isEmpty())
        bus->sendTransaction(tran, clients);
}

} // namespace detail

template<class T>
SendTransactionFunction makeSendTransactionFunction(WmTransaction<T> tran)
{
    return [tran = std::move(tran)]() { detail::sendToBus(tran); };
}

// The same for a transaction whose bytes were encoded apart from the serializer's cache
// (freshTransactionBytes): they go into the cache first, so that the sends take them.
template<class T>
SendTransactionFunction makeSendTransactionFunction(WmTransaction<T> tran, QByteArray bytes)
{
    return [tran = std::move(tran), bytes = std::move(bytes)]()
        {
            if (WmUbjsonTransactionSerializer* serializer = WmUbjsonTransactionSerializer::instance())
                serializer->addToCache(tran.persistentInfo, tran.command, bytes);
            detail::sendToBus(tran);
        };
}

} // namespace ec2
