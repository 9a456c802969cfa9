// The block allocator under the object list and the pointer map: one block is a single kit
// allocation of a link word followed by n elements; the owner carves the elements and keeps its
// own free list. Not responsible for the elements' contents.
#pragma once
#include "../platform/basetypes.h"

struct CMemBlock
{
    CMemBlock* pNext;

    // The elements start right after the link word.
    void* data() { return this + 1; }

    // Allocates a block of nMax elements of cbElement bytes and links it in as the new head of
    // the chain. Returns null, with the chain unchanged, when the heap refuses it.
    static CMemBlock* Create(CMemBlock*& pHead, UINT nMax, UINT cbElement);

    // Frees this block and every block after it.
    void FreeChain();
};
