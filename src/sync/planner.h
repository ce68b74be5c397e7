#pragma once

// Planning one pass: the service's changed documents, the sync index (what
// this device last agreed on) and a fresh scan of the folder become an ordered
// list of per-document actions. Every decision about which side wins, what is
// a move and what only gets a state is made here; the function reads its
// inputs only and cannot fail.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "library/index.h"
#include "library/scan.h"
#include "sync/records.h"

namespace cloud_sync {

inline constexpr std::uint64_t kDocumentSizeLimit = 52'428'800;

namespace action {
struct Create {
    std::string rel_path;
    std::optional<std::string> reuse_id;
    bool operator==(const Create&) const = default;
};
struct RenameRemote {
    std::string doc_id, from, to;
    bool operator==(const RenameRemote&) const = default;
};
struct MoveLocal {
    std::string doc_id, from, to;
    bool operator==(const MoveLocal&) const = default;
};
struct Download {
    std::string doc_id, rel_path;
    bool operator==(const Download&) const = default;
};
struct Push {
    std::string doc_id, rel_path;
    std::uint64_t base_revision = 0;
    bool operator==(const Push&) const = default;
};
struct Conflict {
    std::string doc_id, rel_path;
    std::optional<std::string> replaced_id;
    bool operator==(const Conflict&) const = default;
};
struct TrashLocal {
    std::string doc_id, rel_path;
    bool operator==(const TrashLocal&) const = default;
};
struct DeleteRemote {
    std::string doc_id, rel_path;
    std::uint64_t base_revision = 0;
    bool operator==(const DeleteRemote&) const = default;
};
struct Recreate {
    std::string doc_id, rel_path;
    std::optional<std::string> reuse_id;
    bool operator==(const Recreate&) const = default;
};
struct Restore {
    std::string doc_id, rel_path;
    bool operator==(const Restore&) const = default;
};
struct RecordRevision {
    std::string doc_id;
    std::uint64_t revision = 0;
    bool operator==(const RecordRevision&) const = default;
};
struct TooLarge {
    std::string doc_id; // empty without an index entry
    std::string rel_path;
    bool operator==(const TooLarge&) const = default;
};
struct SetState {
    std::string doc_id, rel_path;
    DocSyncState state = DocSyncState::synced;
    bool operator==(const SetState&) const = default;
};
} // namespace action

using SyncAction = std::variant<action::Create, action::RenameRemote, action::MoveLocal, action::Download, action::Push,
    action::Conflict, action::TrashLocal, action::DeleteRemote, action::Recreate, action::Restore,
    action::RecordRevision, action::TooLarge, action::SetState>;

// Absent, or "gzip" or "identity" in any ASCII case; "" is unknown.
bool has_known_encoding(const std::optional<std::string>& encoding);

// The document ids an action speaks for (reuse and replaced ids included).
std::vector<std::string> action_ids(const SyncAction& action);
// Where the action's outcome shows; none for RecordRevision.
std::optional<std::string> action_state_path(const SyncAction& action);

// `listing` in ascending seq; `open` is the document open in the editor.
std::vector<SyncAction> merge_remote_list(const library::SyncIndex& index, const library::LibraryScan& scan,
    const std::vector<RemoteDoc>& listing, std::string_view device_id, const std::optional<std::string>& open);

} // namespace cloud_sync
