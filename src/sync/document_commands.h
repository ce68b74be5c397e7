#pragma once

// The Library document commands that change files and the service on the
// user's request. Each runs under the pass lock, so it never overlaps a pass
// or another such command, and writes its index changes once, also when it
// fails partway.

#include <optional>
#include <string>
#include <string_view>

#include "lib/app_error.h"
#include "library/index.h"

namespace cloud_sync {

class SyncEngine;

// The bound folder's index, refused when it belongs to another account.
lib::Result<library::SyncIndex> open_library_folder(SyncEngine& engine, library::LibraryFolder& library);

// The service's version over the file; a local change is kept as a conflict copy first.
lib::Result<void> reload_synced_document(SyncEngine& engine, std::string_view path, std::string_view expected);

// The new absolute path when the editor has the document open or holds its lock; none otherwise.
lib::Result<std::optional<std::string>> rename_library_document(
    SyncEngine& engine, std::string_view doc_id, std::string_view rel_path, std::string_view expected);
// True when the document was open in the editor or its lock held.
lib::Result<bool> delete_library_document(SyncEngine& engine, std::string_view doc_id, std::string_view expected);
// Copies a file from elsewhere into the Library's root (the source stays); answers the copy's path.
lib::Result<std::string> move_current_into_library(
    SyncEngine& engine, const std::string& source, std::string_view expected);

} // namespace cloud_sync
