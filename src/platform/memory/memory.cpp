/*
 * Asks glibc's malloc to trim, keeping no spare bytes on top.
 */
#include "platform/memory/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace fen::memory {

void ReturnFreePages() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace fen::memory
