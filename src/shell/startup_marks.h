#pragma once

namespace shell {

// A point on the start-up timeline, as wall-clock milliseconds on the category
// "korvel.startup" (off unless QT_LOGGING_RULES enables its debug messages), so
// the start-up benchmark can line the host's steps up with the page's own.
void startup_mark(const char* name);

} // namespace shell
