#pragma once

// Crash-recovery checkpoints of unsaved work in the "recovery" folder, and the
// discard of a record that waits until its window is really gone.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/files.h"
#include "lib/app_error.h"
#include "lib/record_reader.h"

namespace lib {
class AppHandle;
class CommandTable;
} // namespace lib

namespace recovery {

using Path = std::filesystem::path;

// What the interface checkpoints: the whole document object with the session's
// counters and its unsent comment drafts. `file` is opaque here; its objects
// keep their members in byte order of their names, as they are written.
struct RecoveryRecord {
    std::string id;
    std::uint64_t revision = 0;
    std::uint64_t saved_revision = 0;
    std::string display_name;
    std::uint64_t checkpointed_at = 0;
    nlohmann::json file;
    std::map<std::string, std::string> drafts;
};

struct RecoveryEntry {
    std::string id;
    std::string display_name;
    std::uint64_t checkpointed_at = 0;
    std::optional<std::string> error;
};

enum class RecoveryHold { live, closing };

// A document may nest 128 levels below its `doc`; each level is a node object
// in a content array, under the record, its `file` and `doc`, and a deepest
// text node still holds its marks and their attributes.
inline constexpr std::size_t kRecordMaxDepth = 3 + 2 * 128 + 3;
// A checkpoint arrives inside a call's arguments (and a harness line around them).
static_assert(kRecordMaxDepth + 3 < lib::records::kMessageDepthBudget);

// The checkpoint file's reader, until the shared record reader reads the
// seven-element array form: one JSON value surrounded only by JSON white space,
// at most `max_depth` nested arrays and objects, and a member named twice
// refused in objects up to `unique_members_to_depth` (deeper ones keep the
// later member).
std::expected<nlohmann::json, std::string> read_json_text(
    std::string_view text, std::size_t max_depth, std::size_t unique_members_to_depth);

// The compact written form: members in record order, without white space.
lib::Result<std::string> encode_record(const RecoveryRecord& record);
nlohmann::ordered_json record_json(const RecoveryRecord& record);
// Reading a checkpoint file, and taking the `record` argument apart; the
// failure texts are the reader's, never shown for files.
std::expected<RecoveryRecord, std::string> decode_record(std::string_view bytes);
std::expected<RecoveryRecord, std::string> decode_record_value(const nlohmann::ordered_json& value);
nlohmann::ordered_json entries_json(const std::vector<RecoveryEntry>& entries);
std::expected<RecoveryHold, std::string> decode_hold(const nlohmann::ordered_json& value);

// ---- the size check of a checkpoint ----

// Counts bytes against a budget without keeping them.
class BudgetWriter {
public:
    explicit BudgetWriter(std::uint64_t budget)
        : remaining_(budget)
    { }
    bool write(std::uint64_t bytes);
    std::uint64_t remaining() const { return remaining_; }

private:
    std::uint64_t remaining_;
};

// What every non-integer number adds: max(0, 25 - its printed length), saturating.
std::uint64_t float_reserve(const nlohmann::json& file);
// Prints `file` as a .mdann text would be (two-space indentation, final line
// break) into the writer; false at the first write past the budget.
bool write_json_budgeted(const nlohmann::json& file, BudgetWriter& writer);
// The 64 MiB check of a checkpoint's `file`.
bool fits_checkpoint_budget(const nlohmann::json& file);

// ---- the store ----

class RecoveryStore {
public:
    explicit RecoveryStore(Path folder)
        : folder_(std::move(folder))
    { }

    const Path& folder() const { return folder_; }

    lib::Result<void> checkpoint(const RecoveryRecord& record);
    lib::Result<RecoveryRecord> load(std::string_view id);
    lib::Result<std::vector<RecoveryEntry>> list();
    lib::Result<void> discard(std::string_view id);
    // Whether any of the id's four files existed before the moves.
    lib::Result<bool> hold(std::string_view id, RecoveryHold hold);

    // Close-time discard: register, then carried out once the window is destroyed.
    lib::Result<bool> discard_on_close(std::string_view id, std::string_view attempt);
    void set_close_attempt(std::string attempt);
    void clear_close_attempt(std::string_view attempt);
    void finish_close_discard();

private:
    Path folder_;
    files::BreakableMutex lock_;
    files::BreakableMutex close_discards_lock_;
    std::map<std::string, std::string> close_discards_;
    files::BreakableMutex close_attempt_lock_;
    std::optional<std::string> close_attempt_;
};

// The folder joined with ID[.previous][.closing].json; the id must be a UUID.
lib::Result<Path> record_path(const Path& folder, std::string_view id, bool previous, bool closing);
lib::Result<void> ensure_dir(const Path& folder);
// The temporary name of an atomic write of one of the store's record files.
bool is_checkpoint_temporary(std::string_view name);
// The first of the current and previous checkpoints that reads as a record of
// `id`; notFound when neither file exists.
lib::Result<RecoveryRecord> read_checkpoints(const platform::OpenFolder& folder, std::string_view id);
RecoveryEntry entry_for(const platform::OpenFolder& folder, const std::string& id);

// Destroys the calling window with the attempt stored; "Could not close the
// window" when the request cannot be handed to the event loop.
lib::Result<void> close_window(lib::AppHandle& app, RecoveryStore& store, std::string attempt);

void register_commands(lib::CommandTable& table);

} // namespace recovery
