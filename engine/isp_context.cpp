/*
 * Releases the heap memory a run owns.
 */
#include "engine/isp_context.h"

#include <cstdlib>

IspContext::~IspContext()
{
    // Next is read before its node is deleted.
    while (FileList) {
        FileNode* next = FileList->Next;
        delete FileList;
        FileList = next;
    }
    std::free(BinaryContent);
    BinaryContent = nullptr;
}
