// What the notification and audit tests share: a host resource context (a factory that
// knows one camera type and the "Storage" type), a connection over a query processor
// that does nothing, and a recorder of every signal of its managers and of itself.
#pragma once

#include "connection/base_ec2_connection.h"

#include "common/resource/wm_resource_pool.h"

#include <QtCore/QStringList>

#include <mutex>

namespace test {

inline const WmUuid kCameraTypeId = WmUuid::fromString(QStringLiteral("{1d250fa0-ce88-4358-9bc9-4f39d0ce3b12}"));
inline const WmUuid kStorageTypeId = WmUuid::fromString(QStringLiteral("{f8dbc0e3-0c8e-4fe5-b2aa-0a5d35a8f52b}"));
inline const WmUuid kUnknownTypeId = WmUuid::fromString(QStringLiteral("{0b2c6e3d-8f45-4a67-9d31-5f3b1c8e2a40}"));

class TestResourceFactory: public WmResourceFactory
{
public:
    WmResourcePtr createResource(const WmUuid& typeId, const WmResourceParams&) override
    {
        if (typeId == kCameraTypeId)
            return WmVirtualCameraResourcePtr::create();
        if (typeId == kStorageTypeId)
            return WmStorageResourcePtr::create();
        return WmResourcePtr();
    }
};

// A query processor whose operations are never asked for in these tests.
struct IdleQueryProcessor
{
    template<class In, class Out, class Handler>
    void processQueryAsync(ec2::ApiCommand::Value, In, Handler handler) { handler(ec2::ErrorCode::failure, Out{}); }
    template<class T, class Handler>
    void processUpdateAsync(ec2::WmTransaction<T>&, Handler handler) { handler(ec2::ErrorCode::failure); }
};

class TestConnection: public ec2::BaseEc2Connection<IdleQueryProcessor>
{
public:
    TestConnection(IdleQueryProcessor* queryProcessor, const ResourceContext& context):
        BaseEc2Connection(queryProcessor, context)
    {
    }

    ec2::WmConnectionInfo connectionInfo() const override { return ec2::WmConnectionInfo(); }
    QString authInfo() const override { return QString(); }
};

// Host objects of a resource context; "Storage" is a known type unless told otherwise.
struct TestHost
{
    explicit TestHost(bool withStorageType = true)
    {
        if (withStorageType)
        {
            ec2::ApiResourceTypeData storage;
            storage.id = kStorageTypeId;
            storage.name = QStringLiteral("Storage");
            typePool.replaceResourceTypeList({storage});
        }
    }

    ResourceContext context() { return ResourceContext(&factory, &pool, &typePool); }

    TestResourceFactory factory;
    WmResourcePool pool;
    WmResourceTypePool typePool;
};

// "<manager>.<signal> <argument>" for every signal, in emission order.
class SignalRecorder
{
public:
    explicit SignalRecorder(ec2::AbstractECConnection* connection);

    QStringList take()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        QStringList result;
        result.swap(m_lines);
        return result;
    }

    void add(const QString& line)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.append(line.trimmed());
    }

private:
    std::mutex m_mutex;
    QStringList m_lines;
};

} // namespace test
