#ifndef PORTCHECK_LINUX_GROWABLE_ARRAY_H
#define PORTCHECK_LINUX_GROWABLE_ARRAY_H

// The one way the Linux layer grows an array of plain records: doubled with
// realloc, starting at a size the caller picks. Running out of memory leaves
// the array as it was, still to be freed by its owner.

#include <cstddef>
#include <cstdlib>

namespace linux_platform {

// Appends item to items (count used of *capacity); false when it cannot grow.
template <typename T>
bool appendGrowing(T** items, size_t* count, size_t* capacity, const T& item,
                   size_t firstCapacity) {
    if (*count == *capacity) {
        size_t grownCapacity = *capacity ? *capacity * 2 : firstCapacity;
        void* grown = std::realloc(*items, grownCapacity * sizeof(T));
        if (grown == nullptr) return false;
        *items = static_cast<T*>(grown);
        *capacity = grownCapacity;
    }
    (*items)[(*count)++] = item;
    return true;
}

}  // namespace linux_platform

#endif
