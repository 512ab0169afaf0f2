#include "commands/memory.h"

#include <atomic>

#include "engine/output/deflate_stream.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace varnetta::commands {
namespace {

void trim_every_arena() {
  engine::output::drop_idle_compressors();
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

std::atomic<MemoryRelease> current_release{trim_every_arena};

}  // namespace

void configure_allocator() {
#if defined(__GLIBC__)
  // One arena: malloc_trim gives back the top of the main heap only, and every further
  // arena kept its top (up to its 64 MiB) after a conversion. With one, ten conversions
  // end where the first did, at 8 to 10 MiB; with two they crept to 35 MiB, with the
  // default number to twice a conversion's size. Measured for a million journal lines on
  // a loaded machine, one arena costs the cleaning 5 to 20 % more CPU time and the output
  // run under 6 %; libjemalloc and libmimalloc were no faster and held more.
  mallopt(M_ARENA_MAX, 1);
#endif
}

void release_free_memory() { current_release.load(std::memory_order_acquire)(); }

void set_memory_release(MemoryRelease release) {
  current_release.store(release ? release : trim_every_arena, std::memory_order_release);
}

}  // namespace varnetta::commands
