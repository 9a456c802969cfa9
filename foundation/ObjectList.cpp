// The doubly linked list of object pointers: nodes carved from blocks of the list's block size,
// a free-node list, and the release of every block when the list becomes empty.
// Not responsible for the objects held (never destroyed here) or for locking (the owner's job).
#include "Object.h"

#include "../platform/kit/debug.h"

KIT_UNIT(".\\ObjectList");

CObjectList::CObjectList(int nBlockSize)
    : m_pNodeHead(NULL), m_pNodeTail(NULL), m_nCount(0), m_pNodeFree(NULL), m_pBlocks(NULL),
      m_nBlockSize(nBlockSize)
{
    ASSERT(nBlockSize > 0);
    if (m_nBlockSize <= 0)
        m_nBlockSize = 1;
}

CObjectList::~CObjectList()
{
    RemoveAll();
}

CObjectList::CNode* CObjectList::NewNode(CNode* pPrev, CNode* pNext)
{
    if (!m_pNodeFree)
    {
        CMemBlock* pBlock = CMemBlock::Create(m_pBlocks, (UINT) m_nBlockSize, sizeof(CNode));
        if (!pBlock)
            return NULL;
        // Pushed from the last to the first, so the block's first node is used first.
        CNode* pNode = (CNode*) pBlock->data() + (m_nBlockSize - 1);
        for (int i = m_nBlockSize - 1; i >= 0; i--, pNode--)
        {
            pNode->pNext = m_pNodeFree;
            m_pNodeFree = pNode;
        }
    }

    CNode* pNode = m_pNodeFree;
    m_pNodeFree = pNode->pNext;
    pNode->pPrev = pPrev;
    pNode->pNext = pNext;
    pNode->data = NULL;
    m_nCount++;
    return pNode;
}

void CObjectList::FreeNode(CNode* pNode)
{
    pNode->pNext = m_pNodeFree;
    m_pNodeFree = pNode;
    m_nCount--;
    // An empty list holds no memory at all.
    if (m_nCount == 0)
        RemoveAll();
}

POSITION CObjectList::AddTail(CObject* pObject)
{
    CNode* pNode = NewNode(m_pNodeTail, NULL);
    if (!pNode)
        return NULL;
    pNode->data = pObject;
    if (m_pNodeTail)
        m_pNodeTail->pNext = pNode;
    else
        m_pNodeHead = pNode;
    m_pNodeTail = pNode;
    return (POSITION) pNode;
}

POSITION CObjectList::Find(CObject* pObject, POSITION startAfter) const
{
    CNode* pNode = startAfter ? ((CNode*) startAfter)->pNext : m_pNodeHead;
    while (pNode && pNode->data != pObject)
        pNode = pNode->pNext;
    return (POSITION) pNode;
}

void CObjectList::RemoveAt(POSITION position)
{
    CNode* pOld = (CNode*) position;
    ASSERT(pOld != NULL);
    if (!pOld)
        return;

    if (pOld == m_pNodeHead)
        m_pNodeHead = pOld->pNext;
    else
        pOld->pPrev->pNext = pOld->pNext;
    if (pOld == m_pNodeTail)
        m_pNodeTail = pOld->pPrev;
    else
        pOld->pNext->pPrev = pOld->pPrev;
    FreeNode(pOld);
}

void CObjectList::RemoveAll()
{
    m_nCount = 0;
    m_pNodeHead = NULL;
    m_pNodeTail = NULL;
    m_pNodeFree = NULL;
    if (m_pBlocks)
        m_pBlocks->FreeChain();
    m_pBlocks = NULL;
}

CObject* CObjectList::GetNext(POSITION& rPosition) const
{
    CNode* pNode = (CNode*) rPosition;
    ASSERT(pNode != NULL);
    if (!pNode)
        return NULL;
    rPosition = (POSITION) pNode->pNext;
    return pNode->data;
}

CObject* CObjectList::GetAt(POSITION position) const
{
    CNode* pNode = (CNode*) position;
    ASSERT(pNode != NULL);
    return pNode ? pNode->data : NULL;
}
