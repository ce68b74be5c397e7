/*
 * Puts the file functions within reach of the page as commands. Each handler first takes its
 * shared state and arguments from the call, so a malformed call ends before a lock or a worker is
 * involved. The disk work then runs on the blocking pool while the handler waits, and the outcome
 * becomes JSON or a refusal. Handlers that read or write a granted file also hold the sync
 * engine's Library file lock across that wait. The recent-list handlers work from the grant
 * table's state alone and never take that lock.
 */
#include "files/files.h"
#include "lib/dispatcher.h"
#include "lib/switches.h"
#include "sync/sync_engine.h"

namespace files {

namespace {
using lib::CommandKind;
using lib::CommandResult;
using lib::Invocation;
using lib::Json;
using lib::Result;

// These become the text of an io error when a pool task is dropped or throws; ordinary failures
// keep their own message.
constexpr std::string_view kFileWorkerStopped = "File worker stopped";
constexpr std::string_view kRecentWorkerStopped = "Recent document worker stopped";

using lib::refuse;

// Calls to_json on a const value, so it suits FileGrant but not FileContents, whose to_json works
// on an rvalue only. That is why read_granted builds its answer itself.
template <class T> CommandResult answer_json(const Result<T>& result)
{
    if (!result) return refuse(result.error());
    return Json(result->to_json());
}

CommandResult read_granted(Invocation& call)
{
    auto grants = KORVEL_TRY(call.state<FileGrants>("store"));
    auto engine = KORVEL_TRY(call.state<cloud_sync::SyncEngine>("engine"));
    auto grant_id = KORVEL_TRY(call.args.text("grantId"));
    auto binary = KORVEL_TRY(call.args.boolean("binary"));
    // Taken after the arguments are parsed and held until the handler returns, so the whole read
    // lies inside one hold.
    std::lock_guard operation(engine->library_file_lock());
    // The lambda may borrow locals by reference because run_blocking does not return until the
    // task has finished or been dropped.
    auto contents = run_blocking<FileContents>(
        call.app.runtime().blocking, [&] { return read_granted_blocking(*grants, grant_id, binary); },
        kFileWorkerStopped);
    if (!contents) return refuse(contents.error());
    // The move lets up to 64 MiB of text pass into the JSON without a copy.
    return std::move(*contents).to_json();
}

CommandResult write_granted(Invocation& call)
{
    auto grants = KORVEL_TRY(call.state<FileGrants>("store"));
    auto engine = KORVEL_TRY(call.state<cloud_sync::SyncEngine>("engine"));
    auto grant_id = KORVEL_TRY(call.args.text("grantId"));
    auto contents = KORVEL_TRY(call.args.text("contents"));
    auto binary = KORVEL_TRY(call.args.boolean("binary"));
    auto expected = KORVEL_TRY(call.args.optional_text("expected"));
    auto& pool = call.app.runtime().blocking;

    // One hold of the Library file lock from the look-up to the end of the
    // write, so no sync step replaces a Library file between the check and the write.
    std::lock_guard operation(engine->library_file_lock());
    // The look-up asks for write access and returns the entry itself. The gate and the write below
    // then use that one entry, so both concern the same path.
    auto entry = run_blocking<GrantEntry>(
        pool, [&] { return lookup_grant(*grants, grant_id, true); }, kFileWorkerStopped);
    if (!entry) return refuse(entry.error());
    // Only a path inside the Library has a relative path; other files skip the gate. A gate that
    // says no ends the call before the write task is started.
    if (auto rel_path = engine->library_rel_path(path_text(entry->path)))
        if (auto gate = library_gate(engine->status_for_path(*rel_path).doc); !gate) return refuse(gate.error());
    return lib::answer(run_blocking<Fingerprint>(
        pool, [&] { return write_granted_blocking(*entry, std::move(contents), binary, expected); },
        kFileWorkerStopped));
}

// Passes the grant's id on rather than an entry: write_media_blocking is given the table and the
// id, so the look-up is part of the same pool task as the write.
CommandResult write_granted_media(Invocation& call)
{
    auto grants = KORVEL_TRY(call.state<FileGrants>("store"));
    auto engine = KORVEL_TRY(call.state<cloud_sync::SyncEngine>("engine"));
    auto grant_id = KORVEL_TRY(call.args.text("grantId"));
    auto name = KORVEL_TRY(call.args.text("name"));
    auto contents = KORVEL_TRY(call.args.text("contents"));
    std::lock_guard operation(engine->library_file_lock());
    return lib::answer(run_blocking<void>(
        call.app.runtime().blocking, [&] { return write_media_blocking(*grants, grant_id, name, std::move(contents)); },
        kFileWorkerStopped));
}

CommandResult grant_library_path(Invocation& call)
{
    auto grants = KORVEL_TRY(call.state<FileGrants>("store"));
    auto engine = KORVEL_TRY(call.state<cloud_sync::SyncEngine>("engine"));
    auto path = KORVEL_TRY(call.args.text("path"));
    // With cloud sync switched off, the answer is the same text as for a file that was never
    // granted, whatever the path.
    if (!lib::cloud_sync_enabled())
        return refuse(lib::AppError::make(lib::ErrorKind::blocked, std::string(kUnknownGrantMessage)));
    auto rel_path = engine->library_rel_path(path);
    if (!rel_path) return refuse(lib::AppError::make(lib::ErrorKind::blocked, "This file is outside the Library"));
    auto listed = engine->list_library();
    if (!listed) return refuse(listed.error());
    // Lying inside the Library folder is not enough: the relative path must equal a listed entry
    // exactly, so a stray file in that folder gets no grant.
    const bool known = std::any_of(listed->begin(), listed->end(),
        [&](const cloud_sync::LibraryEntry& entry) { return entry.rel_path == *rel_path; });
    if (!known) return refuse(lib::AppError::make(lib::ErrorKind::blocked, "This file is not a Library document"));
    // The grant is made on the path as the caller gave it, not on the relative one, and it is
    // writable.
    return answer_json(run_blocking<FileGrant>(
        call.app.runtime().blocking, [&] { return grant_path(*grants, Path(path), true); }, kFileWorkerStopped));
}

CommandResult pick(Invocation& call)
{
    auto grants = KORVEL_TRY(call.state<FileGrants>("store"));
    auto kind = KORVEL_TRY(call.args.text("kind"));
    auto default_name = KORVEL_TRY(call.args.optional_text("defaultName"));
    // Runs outside run_blocking because pick_document waits for the user and sends its own disk
    // steps to the pool. The shared pointer goes along so those steps can keep the table alive.
    auto grant = pick_document(call.app, grants, kind, std::move(default_name));
    if (!grant) return refuse(grant.error());
    // An empty success means the user cancelled; the page gets null, not an error.
    if (!*grant) return Json(nullptr);
    return Json((*grant)->to_json());
}

CommandResult list_recent(Invocation& call)
{
    auto grants = KORVEL_TRY(call.state<FileGrants>("store"));
    // The return type is spelled out because the lambda returns two types, the error from
    // KORVEL_TRY and the finished vector. The missing marks are worked out anew for each listing,
    // and this command does not save them.
    auto list = run_blocking<std::vector<Recent>>(
        call.app.runtime().blocking,
        [&]() -> Result<std::vector<Recent>> { return mark_missing(KORVEL_TRY(load_recent(grants->recent_file()))); },
        kRecentWorkerStopped);
    if (!list) return refuse(list.error());
    return Json(recent_list_json(*list));
}

CommandResult open_recent(Invocation& call)
{
    auto grants = KORVEL_TRY(call.state<FileGrants>("store"));
    auto id = KORVEL_TRY(call.args.text("id"));
    // Opening a recent entry ends in a FileGrant, the same kind of answer a picker gives, so the
    // page goes on with a grant id in both cases.
    return answer_json(run_blocking<FileGrant>(
        call.app.runtime().blocking, [&] { return open_recent_blocking(*grants, id); }, kRecentWorkerStopped));
}

CommandResult record_recent(Invocation& call)
{
    auto grants = KORVEL_TRY(call.state<FileGrants>("store"));
    // The page names a grant here, not a path.
    auto grant_id = KORVEL_TRY(call.args.text("grantId"));
    return lib::answer(run_blocking<void>(
        call.app.runtime().blocking, [&] { return record_recent_entry(*grants, grant_id); }, kRecentWorkerStopped));
}

CommandResult remove_recent(Invocation& call)
{
    auto grants = KORVEL_TRY(call.state<FileGrants>("store"));
    // The id may be absent; it is handed on that way, and remove_recent_blocking decides what that
    // means.
    auto id = KORVEL_TRY(call.args.optional_text("id"));
    return lib::answer(run_blocking<void>(
        call.app.runtime().blocking, [&] { return remove_recent_blocking(*grants, id); }, kRecentWorkerStopped));
}
} // namespace

// The quoted names are what callers use, so changing one breaks them. "pick_document" leads to
// pick because the C++ name pick_document already belongs to the function that runs the dialog.
void register_commands(lib::CommandTable& table)
{
    table.add("read_granted", CommandKind::async, read_granted);
    table.add("write_granted", CommandKind::async, write_granted);
    table.add("write_granted_media", CommandKind::async, write_granted_media);
    table.add("grant_library_path", CommandKind::async, grant_library_path);
    table.add("pick_document", CommandKind::async, pick);
    table.add("list_recent", CommandKind::async, list_recent);
    table.add("open_recent", CommandKind::async, open_recent);
    table.add("record_recent", CommandKind::async, record_recent);
    table.add("remove_recent", CommandKind::async, remove_recent);
}

} // namespace files
