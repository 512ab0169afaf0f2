// Not a test: how this binary runs under ThreadSanitizer (the build takes every
// *_test.cpp here into it).
//
// oneTBB comes from the system, built without the sanitizer, so the sanitizer cannot see
// how its pool hands task memory from thread to thread and reports races inside it that
// are not there. The command layer's own threads (workers, tasks, stores) are what the
// sanitizer build checks; the engine's data-parallel work runs on the calling thread.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VARNETTA_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define VARNETTA_THREAD_SANITIZER 1
#endif

#if defined(VARNETTA_THREAD_SANITIZER)
#include <tbb/global_control.h>

namespace {

const auto* const serial_engine_work = new tbb::global_control(tbb::global_control::max_allowed_parallelism, 1);

}  // namespace
#endif
