#pragma once

#include <filesystem>
#include <memory>

#include "platform/secret_backend.h"

namespace harness {

// Credential stores for tests of the harness only; korvel always uses the
// system's store. `memory` forgets everything with the process; `file` keeps
// its entries in a plain JSON file so that a test can restart the process and
// find the session again. Both are chosen only by an explicit flag.
std::unique_ptr<platform::SecretBackend> make_memory_secrets();
std::unique_ptr<platform::SecretBackend> make_file_secrets(std::filesystem::path file);

} // namespace harness
