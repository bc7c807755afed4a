// WmRecordObject: a host object that is its API record: it keeps a copy of the record it
// was filled from. A value type, not guarded; whoever shares one between threads guards it.
#pragma once

template<class Record>
class WmRecordObject
{
public:
    const Record& record() const { return m_record; }
    void setRecord(const Record& record) { m_record = record; }

private:
    Record m_record;
};
