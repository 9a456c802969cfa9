// The pointer map: bucket lookup, insertion and removal, associations carved from blocks with a
// free list, iteration in bucket order, and the release of all memory when the map empties.
// Not responsible for locking or for what keys and values point to.
#include "MapPtrToPtr.h"

#include "../platform/kit/debug.h"
#include "../platform/kit/kitnew.h"

KIT_UNIT(".\\MapPtrToPtr");

// The iteration position before the first entry.
#define BEFORE_START_POSITION ((POSITION) -1)

CMapPtrToPtr::CMapPtrToPtr(int nBlockSize)
    : m_pHashTable(NULL), m_nHashTableSize(17), m_nCount(0), m_pFreeList(NULL), m_pBlocks(NULL),
      m_nBlockSize(nBlockSize)
{
    ASSERT(nBlockSize > 0);
    if (m_nBlockSize <= 0)
        m_nBlockSize = 1;
}

CMapPtrToPtr::~CMapPtrToPtr()
{
    RemoveAll();
}

BOOL CMapPtrToPtr::InitBuckets(UINT nHashSize, BOOL bAllocNow)
{
    // Dropping the buckets of a map with entries would lose them; a size of 0 leaves no bucket
    // for any key. Both are refused and change nothing.
    ASSERT(m_nCount == 0);
    ASSERT(nHashSize > 0);
    if (m_nCount != 0 || nHashSize == 0 || nHashSize > 0xFFFFFFFFu / sizeof(CAssoc*))
        return FALSE;

    if (m_pHashTable)
    {
        KitDelete(m_pHashTable);
        m_pHashTable = NULL;
    }
    m_nHashTableSize = nHashSize;

    BOOL bResult = TRUE;
    if (bAllocNow)
    {
        m_pHashTable = (CAssoc**) KitNew(sizeof(CAssoc*) * nHashSize);
        if (m_pHashTable)
        {
            for (UINT i = 0; i < nHashSize; i++)
                m_pHashTable[i] = NULL;
        }
        else
            bResult = FALSE;
    }
    return bResult;
}

void CMapPtrToPtr::RemoveAll()
{
    if (m_pHashTable)
    {
        KitDelete(m_pHashTable);
        m_pHashTable = NULL;
    }
    m_nCount = 0;
    m_pFreeList = NULL;
    if (m_pBlocks)
        m_pBlocks->FreeChain();
    m_pBlocks = NULL;
}

CMapPtrToPtr::CAssoc* CMapPtrToPtr::NewAssoc()
{
    if (!m_pFreeList)
    {
        CMemBlock* pBlock = CMemBlock::Create(m_pBlocks, (UINT) m_nBlockSize, sizeof(CAssoc));
        if (!pBlock)
            return NULL;
        // Pushed from the last to the first, so the block's first association is used first.
        CAssoc* pAssoc = (CAssoc*) pBlock->data() + (m_nBlockSize - 1);
        for (int i = m_nBlockSize - 1; i >= 0; i--, pAssoc--)
        {
            pAssoc->pNext = m_pFreeList;
            m_pFreeList = pAssoc;
        }
    }

    CAssoc* pAssoc = m_pFreeList;
    m_pFreeList = pAssoc->pNext;
    m_nCount++;
    pAssoc->key = NULL;
    pAssoc->value = NULL;
    return pAssoc;
}

void CMapPtrToPtr::FreeAssoc(CAssoc* pAssoc)
{
    pAssoc->pNext = m_pFreeList;
    m_pFreeList = pAssoc;
    m_nCount--;
    // An empty map holds no memory at all.
    if (m_nCount == 0)
        RemoveAll();
}

CMapPtrToPtr::CAssoc* CMapPtrToPtr::GetAssocAt(void* key, UINT& nHash) const
{
    nHash = HashKey(key);
    if (!m_pHashTable)
        return NULL;
    CAssoc* pAssoc = m_pHashTable[nHash];
    while (pAssoc && pAssoc->key != key)
        pAssoc = pAssoc->pNext;
    return pAssoc;
}

BOOL CMapPtrToPtr::Find(void* key, void*& rValue) const
{
    UINT nHash;
    CAssoc* pAssoc = GetAssocAt(key, nHash);
    if (!pAssoc)
        return FALSE;
    rValue = pAssoc->value;
    return TRUE;
}

BOOL CMapPtrToPtr::Set(void* key, void* value)
{
    UINT nHash;
    CAssoc* pAssoc = GetAssocAt(key, nHash);
    if (pAssoc)
    {
        pAssoc->value = value;
        return TRUE;
    }

    BOOL bResult = FALSE;
    if (m_pHashTable || InitBuckets(m_nHashTableSize, TRUE))
    {
        pAssoc = NewAssoc();
        if (pAssoc)
        {
            pAssoc->key = key;
            pAssoc->pNext = m_pHashTable[nHash];
            m_pHashTable[nHash] = pAssoc;
            pAssoc->value = value;
            bResult = TRUE;
        }
    }
    // A refused first insertion must not leave a bucket array behind: the map stays as it was,
    // empty and holding no memory.
    if (!bResult && m_nCount == 0)
        RemoveAll();
    return bResult;
}

BOOL CMapPtrToPtr::Remove(void* key)
{
    if (!m_pHashTable)
        return FALSE;

    CAssoc** ppAssocPrev = &m_pHashTable[HashKey(key)];
    for (CAssoc* pAssoc = *ppAssocPrev; pAssoc; pAssoc = pAssoc->pNext)
    {
        if (pAssoc->key == key)
        {
            *ppAssocPrev = pAssoc->pNext;
            FreeAssoc(pAssoc);
            return TRUE;
        }
        ppAssocPrev = &pAssoc->pNext;
    }
    return FALSE;
}

POSITION CMapPtrToPtr::GetStartPosition() const
{
    return m_nCount == 0 ? NULL : BEFORE_START_POSITION;
}

void CMapPtrToPtr::GetNext(POSITION& rNextPosition, void*& rKey, void*& rValue) const
{
    ASSERT(rNextPosition != NULL);
    if (!rNextPosition || !m_pHashTable)
    {
        // Nothing left to return: the out parameters stay as they were.
        rNextPosition = NULL;
        return;
    }

    CAssoc* pAssocRet = (CAssoc*) rNextPosition;
    if (rNextPosition == BEFORE_START_POSITION)
    {
        pAssocRet = NULL;
        for (UINT nBucket = 0; nBucket < m_nHashTableSize && !pAssocRet; nBucket++)
            pAssocRet = m_pHashTable[nBucket];
        if (!pAssocRet)
        {
            rNextPosition = NULL;
            return;
        }
    }

    CAssoc* pAssocNext = pAssocRet->pNext;
    if (!pAssocNext)
    {
        for (UINT nBucket = HashKey(pAssocRet->key) + 1; nBucket < m_nHashTableSize && !pAssocNext;
             nBucket++)
            pAssocNext = m_pHashTable[nBucket];
    }

    rNextPosition = (POSITION) pAssocNext;
    rKey = pAssocRet->key;
    rValue = pAssocRet->value;
}
