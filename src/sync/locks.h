#pragma once

// One editor at a time: the edit lock this device holds on the service for
// the document open in the editor. Opening takes it (or shows who holds it),
// a takeover forces it, closing, exiting and signing out give it back, and
// each pass takes a lock still pending and renews a held one every five
// minutes. A reply is applied only to the record that was current when its
// request began (same path, same generation).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/app_error.h"
#include "library/index.h"
#include "sync/records.h"
#include "sync/transport.h"

namespace cloud_sync {

class SyncEngine;
struct EditorLock;

inline constexpr std::int64_t kLockRenewalMs = 300'000;

// The document is treated as a plain local file.
LockStatus free_lock_status();

lib::Result<LockStatus> acquire_lock(
    SyncEngine& engine, std::string_view rel_path, std::string_view expected, bool force);

// The page's open-document record, then the engine's lock on it.
lib::Result<LockStatus> acquire_document_lock(SyncEngine& engine, std::string_view path, std::string_view expected);
lib::Result<LockStatus> takeover_document_lock(SyncEngine& engine, std::string_view path, std::string_view expected);
lib::Result<void> release_document_lock(SyncEngine& engine, std::string_view path);
void notify_document_saved(SyncEngine& engine, std::string_view path);

// Gives a taken record's lock back unless another account is signed in now; never fails.
void release_held_lock(
    SyncEngine& engine, const std::optional<EditorLock>& taken, const std::optional<std::string>& user);
// At exit: takes the record out and gives its lock back; lock taking stays suspended.
void release_locks_on_exit(SyncEngine& engine);

// After a sign-out: the account's state goes, lock taking resumes, and a
// configured Library waits for the next sign-in.
void forget_signed_out_account(SyncEngine& engine);
// A sign-out that failed after the switch-off: the record comes back as not
// granted (its lock was given back) while the editor still has it open.
void restore_after_failed_sign_out(SyncEngine& engine, const std::optional<EditorLock>& taken);

// An upload took the lock of the document the editor has open and waiting
// for it: the record keeps it (the caller must hold lock_ops). False when the
// record is another's, already granted or refused, and the caller gives it back.
bool keep_upload_lock(SyncEngine& engine, std::string_view rel_path, std::string_view doc_id);

// The pass's upkeep: a pending acquisition, then a due renewal. False when a failure was noted.
bool keep_up_locks(SyncEngine& engine, const AccessSnapshot& context, const library::SyncIndex& index);

} // namespace cloud_sync
