// A list object with a reference count, for records that must outlive their users: whoever keeps
// a pointer beyond the lock that found it holds a reference, and the last Release destroys the
// object through its virtual destructor.
#pragma once
#include "Object.h"

class CRefObject : public CObject
{
public:
    CRefObject() : m_lReferences(1) {}

    void AddRef() { __atomic_add_fetch(&m_lReferences, 1, __ATOMIC_ACQ_REL); }
    // Destroys the object when the count reaches 0; returns the count left.
    LONG Release()
    {
        LONG lLeft = __atomic_sub_fetch(&m_lReferences, 1, __ATOMIC_ACQ_REL);
        if (lLeft == 0)
            delete this;
        return lLeft;
    }
    LONG GetReferenceCount() const { return __atomic_load_n(&m_lReferences, __ATOMIC_ACQUIRE); }

private:
    LONG m_lReferences;
};
