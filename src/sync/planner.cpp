/*
 * Appends actions in three phases: files the index does not know, then index entries, then listed
 * documents new to this device. The order matters: an id the first phase claims for a moved or
 * respelled file is passed over by the second, and the third checks which ids and names are
 * already spoken for before it downloads. action_ids and action_state_path read an action of
 * whatever type, so that the executor can track settled documents and show failures.
 */
#include "sync/planner.h"

#include <set>
#include <unordered_map>
#include <unordered_set>

#include "library/paths.h"
#include "sync/transport.h"

namespace cloud_sync {

namespace {

using namespace action;

// Folds only A to Z, so the locale plays no part. Encoding names go through it as well as hashes:
// "GZIP" equals "gzip".
bool same_hash_any_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

} // namespace

bool has_known_encoding(const std::optional<std::string>& encoding)
{
    return !encoding || same_hash_any_case(*encoding, "gzip") || same_hash_any_case(*encoding, "identity");
}

// An empty result means that no document is tracked for the action, so its failure cannot hold
// back the cursor: a Create with a fresh id, or a TooLarge file without an index entry.
std::vector<std::string> action_ids(const SyncAction& planned)
{
    return std::visit(
        [](const auto& a) -> std::vector<std::string> {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, Create>) {
                if (a.reuse_id) return {*a.reuse_id};
                return {};
            } else if constexpr (std::is_same_v<A, TooLarge>) {
                if (a.doc_id.empty()) return {};
                return {a.doc_id};
            } else if constexpr (std::is_same_v<A, Conflict>) {
                if (a.replaced_id) return {a.doc_id, *a.replaced_id};
                return {a.doc_id};
            } else if constexpr (std::is_same_v<A, Recreate>) {
                if (a.reuse_id) return {a.doc_id, *a.reuse_id};
                return {a.doc_id};
            } else {
                return {a.doc_id};
            }
        },
        planned);
}

std::optional<std::string> action_state_path(const SyncAction& planned)
{
    return std::visit(
        [](const auto& a) -> std::optional<std::string> {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, RenameRemote> || std::is_same_v<A, MoveLocal>)
                return a.to;
            else if constexpr (std::is_same_v<A, RecordRevision>)
                return std::nullopt;
            else
                return a.rel_path;
        },
        planned);
}

std::vector<SyncAction> merge_remote_list(const library::SyncIndex& index, const library::LibraryScan& scan,
    const std::vector<RemoteDoc>& listing, std::string_view device_id, const std::optional<std::string>& open)
{
    // Names that read the same (equal in NFC) are one document's name: the
    // maps below are keyed by that form, while files are found by their bytes.
    std::unordered_map<std::string, const RemoteDoc*> by_id;
    std::unordered_map<std::string, const RemoteDoc*> by_name; // live only; the later one stands
    for (const auto& doc : listing) {
        // Deletions stay in this map, because phase 2 has to see them, but not in the one by name,
        // where a live document may have taken the name over.
        by_id[doc.id] = &doc;
        if (!doc.deleted) by_name[library::normalize_nfc(doc.rel_path)] = &doc;
    }
    auto live_at = [&](std::string_view rel_path) -> const RemoteDoc* {
        auto found = by_name.find(library::normalize_nfc(rel_path));
        return found == by_name.end() ? nullptr : found->second;
    };
    std::unordered_set<std::string> indexed_paths;
    std::unordered_map<std::string, std::vector<const std::string*>> never_uploaded; // by NFC name, in id order
    for (const auto& [id, entry] : index.docs) {
        indexed_paths.insert(entry.rel_path);
        if (entry.revision == 0) never_uploaded[library::normalize_nfc(entry.rel_path)].push_back(&id);
    }

    std::vector<SyncAction> plan;
    std::unordered_set<std::string> unindexed;
    std::unordered_set<std::string> claimed;

    // Phase 1: documents on disk the index does not know.
    for (const auto& file : scan.documents) {
        if (indexed_paths.contains(file.rel_path)) continue;
        // Recorded before the size check, so that even a file too large to upload keeps phase 3
        // from downloading onto its name.
        unindexed.insert(file.rel_path);
        if (file.size > kDocumentSizeLimit) {
            plan.push_back(TooLarge {"", file.rel_path});
            continue;
        }
        const std::string* moved_from = nullptr;
        // A new file with the agreed content of an entry whose own path is free counts as that
        // document moved. Each id is claimed once: if a.md is gone and both b.md and c.md hold its
        // content, the first one scanned becomes the RenameRemote and the other goes on to the
        // checks below.
        for (const auto& [id, entry] : index.docs) {
            if (entry.plain_hash.empty() || entry.plain_hash != file.content_hash) continue;
            if (entry.rel_path == file.rel_path || claimed.contains(id)) continue;
            if (!scan.path_is_free(entry.rel_path)) continue;
            claimed.insert(id);
            plan.push_back(RenameRemote {id, entry.rel_path, file.rel_path});
            moved_from = &entry.rel_path;
            break;
        }
        if (moved_from) continue;
        // Created here under another spelling of this name and never uploaded: this file is that document.
        bool respelled = false;
        if (auto found = never_uploaded.find(library::normalize_nfc(file.rel_path)); found != never_uploaded.end())
            for (const std::string* id : found->second) {
                if (claimed.contains(*id) || scan.find(index.docs.at(*id).rel_path)) continue;
                claimed.insert(*id);
                plan.push_back(Push {*id, file.rel_path, 0});
                respelled = true;
                break;
            }
        if (respelled) continue;
        // A live document with a revision has content that may differ, so the file goes through
        // conflict resolution; one at revision 0 has none yet, and its id is reused.
        const RemoteDoc* remote = live_at(file.rel_path);
        if (!remote)
            plan.push_back(Create {file.rel_path, std::nullopt});
        else if (remote->revision != 0)
            plan.push_back(Conflict {remote->id, file.rel_path, std::nullopt});
        else
            plan.push_back(Create {file.rel_path, remote->id});
    }

    // Phase 2: what the index knows.
    for (const auto& [id, entry] : index.docs) {
        if (claimed.contains(id)) continue;
        const library::ScannedDocument* local = scan.find(entry.rel_path);
        // An entry without an agreed hash counts as changed, since nothing shows that the file
        // matches the service.
        const bool changed = local && (entry.plain_hash.empty() || local->content_hash != entry.plain_hash);
        const bool is_open = open && *open == entry.rel_path;
        auto listed = by_id.find(id);
        // Null means only that the document was not listed since the cursor, not that it is gone
        // from the service.
        const RemoteDoc* remote = listed == by_id.end() ? nullptr : listed->second;

        // Needs a non-null `local`. Content that was blocked by the quota is not sent again until
        // its hash changes. A file of exactly 52,428,800 bytes still goes up; one byte more is
        // TooLarge.
        auto upload_check = [&](bool blocked) {
            if (local->content_hash == entry.quota_blocked_hash)
                plan.push_back(SetState {id, entry.rel_path, DocSyncState::overQuota});
            else if (local->size > kDocumentSizeLimit)
                plan.push_back(TooLarge {id, entry.rel_path});
            else if (blocked)
                plan.push_back(SetState {id, entry.rel_path, DocSyncState::lockedElsewhere});
            else
                plan.push_back(Push {id, entry.rel_path, entry.revision});
        };

        if (remote && remote->deleted) {
            // Another live document may have taken the deleted one's name. A local edit is then
            // resolved against it, or reuses its id if it is still at revision 0; with no taker
            // the edit gets a new id. TrashLocal also covers an entry whose file is already gone.
            const RemoteDoc* taker = live_at(entry.rel_path);
            if (taker && taker->id == id) taker = nullptr;
            if (changed && taker && !is_open && taker->revision != 0)
                plan.push_back(Conflict {taker->id, entry.rel_path, id});
            else if (changed) {
                // The file under the editor is left alone. A bare state leaves the id unsettled,
                // so a later pass sees the deletion again.
                if (is_open)
                    plan.push_back(SetState {id, entry.rel_path, DocSyncState::deletedRemote});
                else
                    plan.push_back(Recreate {id, entry.rel_path, taker ? std::optional(taker->id) : std::nullopt});
            } else if (is_open)
                plan.push_back(SetState {id, entry.rel_path, DocSyncState::deletedRemote});
            else
                plan.push_back(TrashLocal {id, entry.rel_path});
            continue;
        }
        if (local && remote) {
            const bool renamed
                = !remote->rel_path.empty() && !library::same_document_name(remote->rel_path, entry.rel_path);
            const bool newer = remote->revision != entry.revision;
            if (renamed && !changed) {
                if (is_open)
                    plan.push_back(SetState {id, entry.rel_path, DocSyncState::synced});
                else if (!library::fits_name_limit(remote->rel_path, scan.name_limit))
                    plan.push_back(SetState {id, entry.rel_path, DocSyncState::nameTooLong});
                else {
                    // The move has to precede the download, which writes to the new name; if it
                    // fails, the executor skips the download for the same id.
                    plan.push_back(MoveLocal {id, entry.rel_path, remote->rel_path});
                    if (newer) plan.push_back(Download {id, remote->rel_path});
                }
            } else if (changed && newer) {
                if (is_open)
                    plan.push_back(SetState {id, entry.rel_path, DocSyncState::conflict});
                else
                    plan.push_back(Conflict {id, entry.rel_path, std::nullopt});
            } else if (changed) {
                const bool locked_elsewhere = remote->lock && remote->lock->device_id != device_id;
                upload_check(locked_elsewhere && !is_open);
            } else if (!newer) {
                plan.push_back(RecordRevision {id, entry.revision});
            } else if (!entry.stored_hash.empty() && remote->content_hash
                && same_hash_any_case(entry.stored_hash, *remote->content_hash)) {
                // The new revision has the stored hash this device already recorded, so taking
                // over its number saves a download.
                plan.push_back(RecordRevision {id, remote->revision});
            } else if (is_open) {
                plan.push_back(SetState {id, entry.rel_path, DocSyncState::synced});
            } else {
                plan.push_back(Download {id, entry.rel_path});
            }
            continue;
        }
        if (local) {
            if (changed) upload_check(false);
            continue;
        }
        // The file is gone here, but other content on the service wins over the deletion. At entry
        // revision 3, a listed 5 is restored, while a listed 3 or no record leads to DeleteRemote
        // with base 3 if the path is free.
        if (remote && remote->revision != entry.revision && remote->revision != 0)
            plan.push_back(Restore {id, entry.rel_path});
        else if (entry.revision != 0 && scan.path_is_free(entry.rel_path))
            plan.push_back(DeleteRemote {id, entry.rel_path, entry.revision});
    }

    // Phase 3: documents new to this device.
    std::unordered_set<std::string> handled;
    for (const auto& planned : plan)
        for (auto& id : action_ids(planned))
            handled.insert(std::move(id));
    // Names count as taken whether their file is on disk or only in the index, compared in NFC so
    // that a second spelling does not slip past.
    std::unordered_set<std::string> taken;
    for (const auto* paths : {&unindexed, &indexed_paths})
        for (const auto& path : *paths)
            taken.insert(library::normalize_nfc(path));
    for (const auto& doc : listing) {
        if (index.docs.contains(doc.id) || doc.deleted || doc.revision == 0 || doc.rel_path.empty()) continue;
        if (taken.contains(library::normalize_nfc(doc.rel_path))) {
            // Only for a document no earlier action speaks for. It stays unsettled, so it is
            // listed again when the name may have become free.
            if (!handled.contains(doc.id)) plan.push_back(SetState {doc.id, doc.rel_path, DocSyncState::pending});
        } else if (!has_known_encoding(doc.content_encoding) || !library::validate_rel_path(doc.rel_path)
            || !document_path(doc.id)) {
            // Never requested: an encoding this build cannot read, a path or an id it cannot use.
            plan.push_back(SetState {doc.id, doc.rel_path, DocSyncState::conflict});
        } else if (!library::fits_name_limit(doc.rel_path, scan.name_limit)) {
            // Nothing to fetch until the name changes, which lists it again.
            plan.push_back(SetState {doc.id, doc.rel_path, DocSyncState::nameTooLong});
        } else {
            plan.push_back(Download {doc.id, doc.rel_path});
        }
    }
    return plan;
}

} // namespace cloud_sync
