#include "core/heap_settings.hpp"

#include <cstdint>
#include <cstdlib>

#if __has_include(<malloc.h>)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace rzcal {
namespace {

#if defined(__GLIBC__) && defined(M_MMAP_THRESHOLD) && defined(MADV_HUGEPAGE)
// Grows the heap once by `reserve` bytes of address space and asks for huge pages there. A run writes
// about a gigabyte of fresh planes; on 4 KiB pages every first write is a page fault, a fifth of a run's
// CPU time in a virtual machine. Untouched address space costs no memory. Where the kernel gives huge
// pages only on request (transparent_hugepage "madvise", Debian's default), this is the request; the
// heap's growth beyond the reserve keeps ordinary pages.
void BackHeapWithHugePages(std::size_t reserve) {
  constexpr std::uintptr_t kHugePage = 2 * 1024 * 1024;
  constexpr int kDefaultTopPad = 128 * 1024;
  const auto before = reinterpret_cast<std::uintptr_t>(sbrk(0));
  mallopt(M_TOP_PAD, static_cast<int>(reserve));
  // Larger than what the heap has free at start-up, smaller than the mmap threshold: the heap grows.
  // Volatile, or the compiler drops the pair.
  void* volatile block = std::malloc(16 * 1024 * 1024);
  std::free(block);
  mallopt(M_TOP_PAD, kDefaultTopPad);
  const auto after = reinterpret_cast<std::uintptr_t>(sbrk(0));
  const std::uintptr_t begin = (before + kHugePage - 1) & ~(kHugePage - 1);
  // Another allocator (a sanitizer's) leaves the program break where it was.
  if (before == static_cast<std::uintptr_t>(-1) || after <= begin) return;
  madvise(reinterpret_cast<void*>(begin), after - begin, MADV_HUGEPAGE);
}
#endif

}  // namespace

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
#if defined(MADV_HUGEPAGE)
  // Below the trim threshold, so that freeing does not give it back at once.
  BackHeapWithHugePages(768 * 1024 * 1024);
#endif
#endif
}

}  // namespace rzcal
