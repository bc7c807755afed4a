/*
 * Emission objects raise and lower a counter under the owner's mutex, and the one that brings it
 * to zero wakes the waiters.
 */
#include "enable_multi_thread_direct_connection.h"

EnableMultiThreadDirectConnection::Emission::Emission(const EnableMultiThreadDirectConnection* owner):
    m_owner(owner)
{
    QMutexLocker lock(&m_owner->m_emissionMutex);
    ++m_owner->m_emissions;
}

EnableMultiThreadDirectConnection::Emission::~Emission()
{
    QMutexLocker lock(&m_owner->m_emissionMutex);
    if (--m_owner->m_emissions == 0)
        m_owner->m_emissionsDone.wakeAll();
}

void EnableMultiThreadDirectConnection::waitForEmissionsDone() const
{
    QMutexLocker lock(&m_emissionMutex);
    // Another emission may begin before the woken thread has the mutex again, so the count is
    // tested anew.
    while (m_emissions > 0)
        m_emissionsDone.wait(&m_emissionMutex);
}
