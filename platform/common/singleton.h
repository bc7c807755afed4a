// Singleton: base of the process-wide objects reached through instance(). The first
// constructed object registers itself; a second one logs a warning and stays
// unregistered; destruction clears the registration only for the registered object.
// Construction and destruction belong to the owner's thread; instance() is any thread.
#pragma once

#include "wm_log.h"

#include <atomic>
#include <typeinfo>

template<class T>
class Singleton
{
public:
    static T* instance() { return s_instance.load(std::memory_order_acquire); }

protected:
    Singleton()
    {
        T* expected = nullptr;
        if (!s_instance.compare_exchange_strong(expected, static_cast<T*>(this)))
        {
            WM_LOG(WmLog::MainChannel, WmLog::Warning,
                QStringLiteral("Instance of %1 already exists.").arg(QLatin1String(typeid(T).name())));
        }
    }

    ~Singleton()
    {
        T* self = static_cast<T*>(this);
        s_instance.compare_exchange_strong(self, nullptr);
    }

    Singleton(const Singleton&) = delete;
    Singleton& operator=(const Singleton&) = delete;

    inline static std::atomic<T*> s_instance{nullptr};
};
