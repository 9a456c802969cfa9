// A hash map from pointer-sized keys to pointer-sized values: 17 buckets, hash = key >> 4,
// associations carved from blocks with a free list, all memory given back when it becomes empty.
// Not responsible for locking (its owner serialises access) or for what keys and values point to.
#pragma once
#include "../platform/basetypes.h"

#include "MemBlock.h"
#include "Object.h"

class CMapPtrToPtr
{
public:
    explicit CMapPtrToPtr(int nBlockSize = 10);
    ~CMapPtrToPtr();

    int GetCount() const { return m_nCount; }
    BOOL IsEmpty() const { return m_nCount == 0; }
    UINT GetHashTableSize() const { return m_nHashTableSize; }

    // TRUE and the value when the key is present; rValue is untouched otherwise.
    BOOL Find(void* key, void*& rValue) const;
    // Inserts or replaces. FALSE, with the map unchanged, when memory is exhausted.
    BOOL Set(void* key, void* value);
    BOOL Remove(void* key);
    void RemoveAll();

    // Iteration: buckets in ascending order, newest entry first within a bucket.
    POSITION GetStartPosition() const;
    void GetNext(POSITION& rNextPosition, void*& rKey, void*& rValue) const;

    // Frees the bucket array; when bAllocNow, allocates nHashSize empty buckets. FALSE when that
    // allocation is refused (the map then has no bucket array).
    BOOL InitBuckets(UINT nHashSize, BOOL bAllocNow);

private:
    struct CAssoc
    {
        CAssoc* pNext;
        void* key;
        void* value;
    };

    CAssoc* NewAssoc();
    void FreeAssoc(CAssoc* pAssoc);
    CAssoc* GetAssocAt(void* key, UINT& nHash) const;
    UINT HashKey(void* key) const { return ((DWORD) key >> 4) % m_nHashTableSize; }

    CAssoc** m_pHashTable;
    UINT m_nHashTableSize;
    int m_nCount;
    CAssoc* m_pFreeList;
    CMemBlock* m_pBlocks;
    int m_nBlockSize;
};
