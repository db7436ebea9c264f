#include "core/heap_settings.hpp"

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

namespace rzcal {

void KeepLargePlanesInHeap() {
#if defined(__GLIBC__) && defined(M_MMAP_THRESHOLD)
  // Blocks up to glibc's largest mmap threshold (32 MiB on 64-bit) come from the heap, and the heap is
  // not trimmed below 1 GiB of free space.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
  // Capture groups computed on other threads would each get an arena of their own, mapped and unmapped
  // in 64 MiB heaps as planes come and go (measured: twice the system time); their few large blocks
  // share the one heap at no measurable cost of locking.
  mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace rzcal
