/*
 * Tunes glibc's malloc in this process through mallopt, and in child processes through
 * GLIBC_TUNABLES, which glibc reads at program start. Both routes use the same two constants, so
 * parent and children follow the same limits. Separate calls return free heap memory to the kernel
 * and request huge pages.
 */
#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace platform {

namespace {
constexpr int kLargeBlock = 128 * 1024;
constexpr std::string_view kThresholdTunable = "glibc.malloc.mmap_threshold";
constexpr int kArenas = 2;
constexpr std::string_view kArenasTunable = "glibc.malloc.arena_max";

bool names_tunable(std::string_view tunables, std::string_view name)
{
    // Tunables are "name=value" pairs joined by ':'.
    for (std::size_t start = 0; start <= tunables.size();) {
        const std::size_t end = std::min(tunables.find(':', start), tunables.size());
        const std::string_view pair = tunables.substr(start, end - start);
        // The '=' must follow at once, so a longer name that merely begins with this one does not
        // match.
        if (pair.starts_with(name) && pair.substr(name.size()).starts_with('=')) return true;
        start = end + 1;
    }
    return false;
}
} // namespace

void return_large_blocks_at_once()
{
#ifdef __GLIBC__
    // Setting this also stops glibc from raising the threshold by itself as large blocks are
    // freed.
    mallopt(M_MMAP_THRESHOLD, kLargeBlock);
#endif
}

void share_arenas()
{
#ifdef __GLIBC__
    mallopt(M_ARENA_MAX, kArenas);
#endif
}

std::string with_child_allocator_rules(std::string_view existing)
{
    const std::pair<std::string_view, int> rules[] = {{kThresholdTunable, kLargeBlock}, {kArenasTunable, kArenas}};
    std::string tunables(existing);
    for (const auto& [name, value] : rules) {
        // A value already in the environment wins over ours.
        if (names_tunable(existing, name)) continue;
        if (!tunables.empty()) tunables += ':';
        tunables += std::string(name) + "=" + std::to_string(value);
    }
    return tunables;
}

void set_child_allocator_rules()
{
    const char* existing = std::getenv("GLIBC_TUNABLES");
    ::setenv("GLIBC_TUNABLES", with_child_allocator_rules(existing ? existing : "").c_str(), 1);
}

void release_free_memory()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

void prefer_large_pages(void* data, std::size_t size)
{
#ifdef MADV_HUGEPAGE
    // Only whole large pages inside the buffer; the advice is a hint, its failure harmless.
    constexpr std::uintptr_t kLarge = 2u << 20;
    // Start rounds up, end rounds down: 4 MiB at address 3 MiB gives 4 to 6 MiB, one large page.
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kLarge - 1) & ~(kLarge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kLarge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

} // namespace platform
