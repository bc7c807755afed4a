// EnableMultiThreadDirectConnection: a base for an object whose signals reach receivers
// through direct connections from any thread. It counts the emissions in progress, so
// that a receiver about to be destroyed can disconnect itself and then wait until none of
// its slots still runs.
//
// Ownership: part of the emitting object. Threading: any thread. waitForEmissionsDone
// must not be called from inside a slot of a counted emission, which would wait for itself.
#pragma once

#include <QtCore/QMutex>
#include <QtCore/QWaitCondition>

class EnableMultiThreadDirectConnection
{
public:
    // Counts one emission for its lifetime: make one just before `emit`.
    class Emission
    {
    public:
        explicit Emission(const EnableMultiThreadDirectConnection* owner);
        ~Emission();
        Emission(const Emission&) = delete;
        Emission& operator=(const Emission&) = delete;

    private:
        const EnableMultiThreadDirectConnection* const m_owner;
    };

    // Blocks until no counted emission is in progress.
    void waitForEmissionsDone() const;

protected:
    Emission countEmission() const { return Emission(this); }

private:
    mutable QMutex m_emissionMutex;
    mutable QWaitCondition m_emissionsDone;
    mutable int m_emissions = 0;
};
