// WmRestRequestHandler: one REST path's handler, registered on a WmRestProcessorPool,
// which owns it. The REST connection processor calls it for every request at its path,
// from the listener's worker threads (and I/O threads, see servesInline), several at a
// time: implementations are thread-safe.
// Each call returns the HTTP status and fills the answer body and its content type, or
// leaves the answer for later (WmRestConnectionProcessor::deferAnswer) when what it waits
// for should hold no thread.
// A handler reads the request's headers and adds answer headers through `owner`
// (request(), responseHeaders()), whose session says who is asking.
#pragma once

#include "common/encoding/wm_list_map.h"
#include "common/http/http_types.h"

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QString>

class WmRestConnectionProcessor;

// The query items of a request, in order, fully decoded.
using WmRequestParamList = WmListMap<QString, QString>;

class WmRestRequestHandler: public QObject
{
    Q_OBJECT

public:
    explicit WmRestRequestHandler(QObject* parent = nullptr): QObject(parent) {}

    // GET and HEAD. `path` is the decoded request path ("/ec2/getCameras").
    // The default answers 405.
    virtual int executeGet(const QString& path, const WmRequestParamList& params, QByteArray& result,
        QByteArray& contentType, WmRestConnectionProcessor* owner);
    // POST, and PUT where servesPut(), with the request body and its Content-Type. The
    // default answers 405.
    virtual int executePost(const QString& path, const WmRequestParamList& params, const QByteArray& body,
        const QByteArray& srcBodyContentType, QByteArray& result, QByteArray& resultContentType,
        WmRestConnectionProcessor* owner);
    // Whether a PUT is taken as a POST; otherwise it gets 405 before the handler runs.
    virtual bool servesPut() const { return false; }
    // Whether the request (its head; the body, if any, has arrived too) may be answered on
    // the network I/O thread that read it (WmTCPConnectionProcessor::canServeInline): true
    // only when executeGet or executePost for it waits on no commit, no other server and
    // no lock held for long, and its answer is small enough to build on that thread. Its
    // work then runs in that thread (WmUniversalTcpListener::isServingInlineInThisThread)
    // rather than being handed to another and waited for. False by default.
    virtual bool servesInline(const zr_http::Request& request) const;
    // Runs after the answer has been sent.
    virtual void afterExecute(const QString& path, const WmRequestParamList& params, const QByteArray& body,
        WmRestConnectionProcessor* owner);

    // The largest request body this handler takes (a larger one gets 413 before it is
    // read); -1 leaves it to the listener's limit. Set at registration.
    qint64 maxBodyBytes() const { return m_maxBodyBytes; }
    void setMaxBodyBytes(qint64 bytes) { m_maxBodyBytes = bytes; }

private:
    qint64 m_maxBodyBytes = -1;
};
