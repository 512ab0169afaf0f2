#pragma once
// An allocator for the big cell arrays of a sheet read. Large blocks come straight from
// the system as zero-filled pages: they count against memory only once written, and go
// back to the system the moment they are freed, instead of lingering in the heap while
// the next stage of the read allocates its own. Default construction writes nothing, so
// T must be a type whose all-zero bytes are its default value.
#include <cstddef>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

namespace varnetta::engine::workbook {

namespace page_memory {

// Below this a block comes from the heap (zeroed), where small arrays belong.
inline constexpr size_t MIN_MAPPED_BYTES = size_t(1) << 20;

// Zero-filled bytes; throws std::bad_alloc when there is no memory.
void* allocate(size_t bytes);
void release(void* p, size_t bytes);

}  // namespace page_memory

template <class T>
struct PageAllocator {
  using value_type = T;

  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) {}

  T* allocate(size_t n) {
    if (n > size_t(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(page_memory::allocate(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) { page_memory::release(p, n * sizeof(T)); }

  // Default construction leaves the zero bytes of a fresh block as they are, so resizing
  // a new vector touches no page. A vector shrunk and grown again would not find zeros
  // there: the readers size their arrays once.
  template <class U>
  void construct(U*) {
    static_assert(std::is_trivially_copyable_v<U> && std::is_trivially_destructible_v<U>);
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  friend bool operator==(const PageAllocator&, const PageAllocator&) { return true; }
};

}  // namespace varnetta::engine::workbook
