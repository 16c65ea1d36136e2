// The process heap: the C heap behind a handle that is never used.

#include <cstdlib>

#include "platform.h"

HANDLE GetProcessHeap() {
    static int heap;
    return &heap;
}

void* HeapAlloc(HANDLE, DWORD, size_t bytes) {
    return std::malloc(bytes ? bytes : 1);
}

BOOL HeapFree(HANDLE, DWORD, void* memory) {
    std::free(memory);
    return TRUE;
}
