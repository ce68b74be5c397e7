#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Blocks of 128 KiB and more get pages of their own, which go back to the
// system as soon as they are freed. By default the allocator raises that bar
// to the largest block freed so far, so a document's multi-megabyte texts and
// buffers would stay in its heap after use. Called once, when the window has
// loaded its page (before, it makes every start-up frame map its buffers anew).
void return_large_blocks_at_once();

// At most two arenas for this process's threads from here on: by default
// each thread that allocates may get one, which keeps what that thread freed.
void share_arenas();

// The same rule, and at most two arenas, for the web engine's processes, which
// read them from the environment when they start: appends them to
// GLIBC_TUNABLES for every process started from here on, each unless the
// environment sets it already. Without them the renderer keeps in its heaps
// what compiling the window's code freed.
void set_child_allocator_rules();

// GLIBC_TUNABLES as `existing` with those rules added.
std::string with_child_allocator_rules(std::string_view existing);

// Hands the allocator's free pages back to the system. The allocator keeps
// what a large message freed (in every thread's arena) for reuse, so without
// this one big document leaves the process tens of megabytes larger for good.
void release_free_memory();

// Asks for large pages under a buffer of many megabytes not yet written:
// filling it then costs a few page faults instead of one per 4 KiB, which
// for a 50 MiB document is most of the time reading it takes.
void prefer_large_pages(void* data, std::size_t size);

} // namespace platform
