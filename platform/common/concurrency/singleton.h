// Singleton: base of the process-wide objects reached through instance(). The first
// constructed object registers itself; a second one logs a warning and stays
// unregistered; destruction clears the registration only for the registered object.
// Construction and destruction belong to the owner's thread; instance() is any thread.
#pragma once

#include "common/log/wm_log.h"

#include <atomic>
#include <typeinfo>

template<class T>
class Singleton
{
public:
    // The downcast happens here, on an object whose construction has finished.
    static T* instance()
    {
        Singleton* registered = s_instance.load(std::memory_order_acquire);
        return registered ? static_cast<T*>(registered) : nullptr;
    }

protected:
    // The base pointer is registered, not a T*: inside this constructor (and the
    // destructor) the derived object does not exist, so a cast to T* would be undefined.
    Singleton()
    {
        Singleton* expected = nullptr;
        if (!s_instance.compare_exchange_strong(expected, this))
        {
            WM_LOG(WmLog::MainChannel, WmLog::Warning,
                QStringLiteral("Instance of %1 already exists.").arg(QLatin1String(typeid(T).name())));
        }
    }

    ~Singleton()
    {
        Singleton* self = this;
        s_instance.compare_exchange_strong(self, nullptr);
    }

    Singleton(const Singleton&) = delete;
    Singleton& operator=(const Singleton&) = delete;

private:
    inline static std::atomic<Singleton*> s_instance{nullptr};
};
