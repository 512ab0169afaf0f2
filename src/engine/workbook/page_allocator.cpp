/*
 * Hands out zero-filled blocks, small ones from the heap through calloc and large ones as fresh
 * system pages; release must be given the same size so that it frees by the same route.
 */
#include "engine/workbook/page_allocator.h"

#if defined(_WIN32)
#define NOMINMAX
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace varnetta::engine::workbook::page_memory {

void* allocate(size_t bytes) {
  if (bytes < MIN_MAPPED_BYTES) {
    // A zero-byte request is made one byte, so a success never yields null.
    void* p = std::calloc(bytes ? bytes : 1, 1);
    if (!p) throw std::bad_alloc();
    return p;
  }
#if defined(_WIN32)
  void* p = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (!p) throw std::bad_alloc();
#else
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
#endif
  return p;
}

void release(void* p, size_t bytes) {
  if (!p) return;
  if (bytes < MIN_MAPPED_BYTES) return std::free(p);
#if defined(_WIN32)
  VirtualFree(p, 0, MEM_RELEASE);
#else
  munmap(p, bytes);
#endif
}

}  // namespace varnetta::engine::workbook::page_memory
