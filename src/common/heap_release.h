#pragma once
// Freed heap memory handed back to the system. glibc keeps what is freed in
// the arena that allocated it, and a server whose pool threads each build and
// free large trees in turn keeps the sum of its arenas' peaks resident long
// after the trees are gone. Two things bound that: fixed thresholds, so that
// freeing one large block never raises the size below which free space at an
// arena's top is kept (glibc's default raises it up to 64 MB per arena), and
// a trim of every arena after a large release.
#include <cstddef>

namespace vexlo {

// Blocks from this size are mapped on their own and unmapped when freed.
inline constexpr std::size_t HEAP_MMAP_THRESHOLD_BYTES = std::size_t{128} << 10;
// Free space at an arena's top past this size goes back when it is freed.
inline constexpr std::size_t HEAP_TRIM_THRESHOLD_BYTES = std::size_t{1} << 20;

// Fixes both thresholds for the process; called once at a server's start,
// before its threads run.
void bound_retained_heap() noexcept;

// Returns the free pages inside every malloc arena to the system
// (malloc_trim). Its cost grows with the free chunks it walks (milliseconds
// after a tree of tens of megabytes), so callers run it after large releases
// only, off the event loop.
void release_free_heap() noexcept;

}  // namespace vexlo
