#include "platform/memory.h"

#include <malloc.h>

namespace platform {

void return_large_blocks_at_once()
{
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

void release_free_memory()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

} // namespace platform
