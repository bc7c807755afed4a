// WmUserManager<QueryProcessorType>: the users of the system. A user saved without an id
// is given a new one on the caller's object. Over a remote connection a save that
// succeeded for the connection's own login, with a password set on the user, puts that
// password into the connection's URL, so that the connection's later requests log in
// with it (callSaveUserAsync). Removing a user removes its layouts first, on the server
// that applies it.
//
// Ownership: made by its connection over the connection's query processor (not owned;
// the remote connection stops its requests before the processor goes, so no completion
// reaches a destroyed one). Threading: any thread; see manager_framework.h.
#pragma once

#include "query/client_query_processor.h"
#include "managers/manager_framework.h"
#include "managers/notification_managers.h"

#include <type_traits>

namespace ec2 {

// A user save over a remote connection: see the top of this file. The password is read
// at the call; the URL changes only on success, for the same login name, with a
// non-empty password, and before the handler is called.
inline void callSaveUserAsync(FixedUrlClientQueryProcessor* processor, WmTransaction<ApiUserData>& tran,
    impl::TwoParamHandlerPtr<WmUserResourceList> handler, int requestId, const WmUserResourceList& users)
{
    const QString password = users.isEmpty() ? QString() : users.first()->getPassword();
    processor->processUpdateAsync(tran,
        [processor, handler, requestId, users, password](ErrorCode errorCode)
        {
            if (errorCode == ErrorCode::ok && !password.isEmpty() && !users.isEmpty()
                && users.first()->getName() == processor->userName())
            {
                processor->setPassword(password);
            }
            handler->done(requestId, errorCode, users);
        });
}

template<class QueryProcessorType>
class WmUserManager: public WmUserNotificationManager
{
    using Framework = WmManagerFramework<QueryProcessorType>;

public:
    WmUserManager(QueryProcessorType* queryProcessor, const ResourceContext& context):
        WmUserNotificationManager(context), m_framework(queryProcessor)
    {
    }

    // The operation table: command, record, path, what the handler gets.

    int getUsers(const WmUuid& userId, impl::TwoParamHandlerPtr<WmUserResourceList> handler) override
    {
        return m_framework.template query<ApiUserDataList>(ApiCommand::getUsers, userId, handler,
            [](const ApiUserDataList& records, WmUserResourceList* users) { fromApiToResourceList(records, users); });
    }

    int save(const WmUserResourcePtr& user, impl::TwoParamHandlerPtr<WmUserResourceList> handler) override
    {
        giveIdIfNull(user);
        const WmUserResourceList users{user};
        WmTransaction<ApiUserData> tran = prepareTransaction(ApiCommand::saveUser, user);
        if constexpr (std::is_same_v<QueryProcessorType, FixedUrlClientQueryProcessor>)
        {
            const int requestId = generateRequestID();
            callSaveUserAsync(m_framework.queryProcessor(), tran, handler, requestId, users);
            return requestId;
        }
        else
        {
            return m_framework.update(tran, handler, users);
        }
    }

    int remove(const WmUuid& id, impl::OneParamHandlerPtr handler) override
    {
        return m_framework.update(prepareTransaction(ApiCommand::removeUser, id), handler);
    }

    // --- transaction builders -----------------------------------------------------------

    static WmTransaction<ApiIdData> prepareTransaction(ApiCommand::Value command, const WmUuid& id)
    {
        return Framework::idTransaction(command, id);
    }
    static WmTransaction<ApiUserData> prepareTransaction(ApiCommand::Value command, const WmUserResourcePtr& user)
    {
        return Framework::template converted<ApiUserData>(command, user);
    }

private:
    const Framework m_framework;
};

} // namespace ec2
