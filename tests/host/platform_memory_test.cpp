#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/memory.h"

namespace platform_memory_test {

long resident_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("RssAnon:")) return std::stol(line.substr(8));
    return -1;
}

// Keeps the compiler from pairing a malloc with its free and dropping both.
char* volatile last_block = nullptr;

TEST(FreeMemory, LargeBlocksGoBackAsSoonAsFreed)
{
    platform::return_large_blocks_at_once();
    const long before = resident_kib();
    for (int round = 0; round < 3; round++) {
        last_block = static_cast<char*>(std::malloc(8 << 20));
        std::memset(last_block, 1, 8 << 20);
        std::free(last_block);
    }
    EXPECT_LT(resident_kib(), before + 2048);
}

// What a large message leaves behind: many blocks freed on a worker thread,
// with a few survivors between them, so the allocator can neither shrink its
// heap from the top nor reuse the holes for anything but later allocations.
TEST(FreeMemory, ComesBackAfterALargeMessage)
{
    std::vector<std::unique_ptr<char[]>> survivors;
    std::thread worker([&] {
        std::vector<std::unique_ptr<char[]>> blocks;
        for (int i = 0; i < 2048; i++) {
            blocks.emplace_back(new char[32 * 1024]);
            std::memset(blocks.back().get(), 1, 32 * 1024);
        }
        for (std::size_t i = 0; i < blocks.size(); i += 32)
            survivors.push_back(std::move(blocks[i]));
    });
    worker.join();
    const long held = resident_kib();
    platform::release_free_memory();
    const long after = resident_kib();
    ASSERT_GT(held, 0);
    // 64 MiB were touched and 2 MiB survive: most of the rest goes back.
    EXPECT_LT(after, held - 40 * 1024) << "held " << held << " KiB, after " << after << " KiB";
}

TEST(FreeMemory, TheWebEnginesProcessesGetTheRulesTheEnvironmentDoesNotSet)
{
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "glibc.malloc.mmap_threshold=131072:glibc.malloc.arena_max=2"},
        {"glibc.malloc.tcache_count=0",
            "glibc.malloc.tcache_count=0:glibc.malloc.mmap_threshold=131072:glibc.malloc.arena_max=2"},
        {"glibc.malloc.mmap_threshold=65536", "glibc.malloc.mmap_threshold=65536:glibc.malloc.arena_max=2"},
        {"glibc.malloc.arena_max=8:glibc.malloc.mmap_threshold=0",
            "glibc.malloc.arena_max=8:glibc.malloc.mmap_threshold=0"},
        // A tunable whose name only begins alike is another one.
        {"glibc.malloc.arena_max_x=1",
            "glibc.malloc.arena_max_x=1:glibc.malloc.mmap_threshold=131072:glibc.malloc.arena_max=2"},
    };
    for (const auto& [existing, expected] : cases)
        EXPECT_EQ(platform::with_child_allocator_rules(existing), expected) << existing;
}

} // namespace platform_memory_test
