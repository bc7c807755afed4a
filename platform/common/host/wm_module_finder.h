// WmModuleFinder: the host's search for other servers on the network. The library hands
// it URLs that peers announce (discoverPeer); the direct finder checks whether a server
// answers there. Made by the host when it searches; absent otherwise. Any thread.
#pragma once

#include "common/concurrency/singleton.h"

#include <QtCore/QUrl>

class WmDirectModuleFinder
{
public:
    virtual ~WmDirectModuleFinder() = default;
    // Starts checking whether a server answers at the URL.
    virtual void checkUrl(const QUrl& url) = 0;
};

class WmModuleFinder: public Singleton<WmModuleFinder>
{
public:
    explicit WmModuleFinder(WmDirectModuleFinder* directModuleFinder = nullptr):
        m_directModuleFinder(directModuleFinder)
    {
    }
    virtual ~WmModuleFinder() = default;

    // Not owned; null when the host checks no URLs.
    WmDirectModuleFinder* directModuleFinder() const { return m_directModuleFinder; }

private:
    WmDirectModuleFinder* const m_directModuleFinder;
};
