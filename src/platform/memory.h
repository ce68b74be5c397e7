#pragma once

namespace platform {

// Hands the allocator's free pages back to the system. The allocator keeps
// what a large message freed (in every thread's arena) for reuse, so without
// this one big document leaves the process tens of megabytes larger for good.
void release_free_memory();

} // namespace platform
