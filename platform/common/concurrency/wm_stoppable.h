// WmStoppable and WmJoinable: objects whose background work can be asked to end
// (pleaseStop: returns at once, idempotent) and waited for (join: returns once the work
// has ended). Called from the owner's thread.
#pragma once

class WmStoppable
{
public:
    virtual ~WmStoppable() = default;
    virtual void pleaseStop() = 0;
};

class WmJoinable
{
public:
    virtual ~WmJoinable() = default;
    virtual void join() = 0;
};
