#pragma once

// The client's process-wide pieces shared by its files: the breadcrumb ring
// and the live transport.

#include <memory>
#include <string>
#include <vector>

#include "crash_reporting/crash_reporting.h"

namespace crash_reporting {
class CrashTransport;
}

namespace crash_reporting::detail {

// Appends while the ring is open, dropping the oldest past 20.
void ring_add(Json breadcrumb);
// Copies of the entries of the current epoch, oldest first.
std::vector<Json> ring_current();
// Empties the ring, raises the epoch and opens or closes it.
void ring_reset(bool open);

std::string new_event_id();
double now_seconds();

// The transport of the bound endpoint, or null.
std::shared_ptr<CrashTransport> transport();

} // namespace crash_reporting::detail
