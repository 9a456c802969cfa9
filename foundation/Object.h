// The common base of objects kept in object lists, and the doubly linked list of such objects
// with its block-allocated nodes. Not responsible for the objects held: the list never destroys
// what it points to.
#pragma once
#include "../platform/basetypes.h"
#include "../platform/kit/kitnew.h"

#include "MemBlock.h"

class CObject
{
public:
    KIT_HEAP_OPERATORS

    virtual ~CObject() {}
};

// A position in a list (or a map): an opaque cursor, null when there is none.
struct CPositionTag
{
};
typedef CPositionTag* POSITION;

class CObjectList
{
public:
    explicit CObjectList(int nBlockSize = 10);
    ~CObjectList();

    // Appends; returns the new node's position, or null when no node could be allocated (the
    // list is then unchanged).
    POSITION AddTail(CObject* pObject);
    // The first node after startAfter (from the head when null) that holds pObject, or null.
    POSITION Find(CObject* pObject, POSITION startAfter = NULL) const;
    void RemoveAt(POSITION position);
    void RemoveAll();

    POSITION GetHeadPosition() const { return (POSITION) m_pNodeHead; }
    // Returns the object at rPosition and moves rPosition to the next node.
    CObject* GetNext(POSITION& rPosition) const;
    CObject* GetAt(POSITION position) const;
    BOOL IsEmpty() const { return m_nCount == 0; }
    int GetCount() const { return m_nCount; }

private:
    struct CNode
    {
        CNode* pNext;
        CNode* pPrev;
        CObject* data;
    };

    CNode* NewNode(CNode* pPrev, CNode* pNext);
    void FreeNode(CNode* pNode);

    CNode* m_pNodeHead;
    CNode* m_pNodeTail;
    int m_nCount;
    CNode* m_pNodeFree;
    CMemBlock* m_pBlocks;
    int m_nBlockSize;
};
