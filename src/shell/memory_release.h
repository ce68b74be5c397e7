#pragma once

#include <QtGlobal>

namespace shell {

// A message or served body of at least this many bytes (or UTF-16 units) frees
// enough that its memory is handed back once things are quiet.
inline constexpr qsizetype kLargeMessage = 256 * 1024;

// On the main thread: frees the allocator's idle pages a second after the last
// call, so a burst of large messages costs one release.
void release_memory_soon();

} // namespace shell
