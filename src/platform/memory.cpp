#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace platform {

namespace {
constexpr int kLargeBlock = 128 * 1024;
constexpr std::string_view kThresholdTunable = "glibc.malloc.mmap_threshold";
} // namespace

void return_large_blocks_at_once()
{
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, kLargeBlock);
#endif
}

std::string with_large_block_rule(std::string_view existing)
{
    // Tunables are "name=value" pairs joined by ':'; one named by the user holds.
    for (std::size_t start = 0; start <= existing.size();) {
        const std::size_t end = std::min(existing.find(':', start), existing.size());
        const std::string_view pair = existing.substr(start, end - start);
        if (pair.starts_with(kThresholdTunable) && pair.substr(kThresholdTunable.size()).starts_with('='))
            return std::string(existing);
        start = end + 1;
    }
    std::string rule = std::string(kThresholdTunable) + "=" + std::to_string(kLargeBlock);
    return existing.empty() ? rule : std::string(existing) + ":" + rule;
}

void return_large_blocks_at_once_in_child_processes()
{
    const char* existing = std::getenv("GLIBC_TUNABLES");
    ::setenv("GLIBC_TUNABLES", with_large_block_rule(existing ? existing : "").c_str(), 1);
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
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kLarge - 1) & ~(kLarge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kLarge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

} // namespace platform
