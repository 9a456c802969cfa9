// The block allocator under the object list and the pointer map: one kit allocation per block,
// linked in front of its owner's chain, and the release of a whole chain.
// Not responsible for carving the elements or keeping a free list; the owner does both.
#include "MemBlock.h"

#include "../platform/kit/kitnew.h"

CMemBlock* CMemBlock::Create(CMemBlock*& pHead, UINT nMax, UINT cbElement)
{
    // A size that wraps around would hand out a block smaller than the elements carved from it.
    if (cbElement != 0 && nMax > (0xFFFFFFFFu - sizeof(CMemBlock)) / cbElement)
        return NULL;

    CMemBlock* pBlock = (CMemBlock*) KitNew(sizeof(CMemBlock) + nMax * cbElement);
    if (pBlock)
    {
        pBlock->pNext = pHead;
        pHead = pBlock;
    }
    return pBlock;
}

void CMemBlock::FreeChain()
{
    CMemBlock* pBlock = this;
    while (pBlock)
    {
        CMemBlock* pNext = pBlock->pNext;
        KitDelete(pBlock);
        pBlock = pNext;
    }
}
