#include "platform/memory.h"

#include <malloc.h>

namespace platform {

void release_free_memory()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

} // namespace platform
