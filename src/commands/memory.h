#pragma once
// Giving memory back to the system once a conversion's big tables and buffers are gone.
//
// A user converts one company after another in one sitting. Without this the program held
// on to the peak of every conversion so far: the allocator kept what the worker, save and
// pool threads freed in arenas of their own (one per thread at first, up to eight per
// core), each with a heap top it never gives back, and the resident size rose by about a
// conversion's size each time.
namespace varnetta::commands {

// Sets the process's allocator up for that: one arena, whose free memory malloc_trim can
// give back whole. Call first thing in main, before any thread starts.
void configure_allocator();

// Returns what the program keeps for reuse but does not need between conversions (idle
// compressors, free pages of every arena) to the system. Called after clear_data has
// emptied the stores and after an output run has ended.
void release_free_memory();

// What release_free_memory does; tests put a counter here to see when it is called.
using MemoryRelease = void (*)();
void set_memory_release(MemoryRelease release);

}  // namespace varnetta::commands
