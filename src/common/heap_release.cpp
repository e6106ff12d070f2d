#include "common/heap_release.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vexlo {

// Elsewhere (or under a sanitizer's allocator, which ignores these) both are
// no-ops.
void bound_retained_heap() noexcept {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(HEAP_MMAP_THRESHOLD_BYTES));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(HEAP_TRIM_THRESHOLD_BYTES));
#endif
}

void release_free_heap() noexcept {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace vexlo
