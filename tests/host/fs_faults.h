#pragma once

// File-system faults the real disk cannot be made to show on demand: this test
// program's own readdir and unlink stand in front of the C library's and, when
// armed, fail a listing or run a step in the middle of a deletion.

#include <functional>
#include <string>

namespace fs_faults {

// After `skipped` whole listings of the folder at `folder`, the next one returns `entries`
// entries, then fails with `error`.
void fail_listing(std::string folder, int skipped, int entries, int error);
// Just before `path` is deleted, `step` runs (once).
void before_unlink(std::string path, std::function<void()> step);
void reset();

} // namespace fs_faults
