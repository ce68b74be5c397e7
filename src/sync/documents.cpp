/*
 * Moves document content between the service and the Library folder, and settles conflicts between
 * the two. fetch_content passes a body through ContentReceiver, write_download puts it in place
 * once the file on disk proves to be the expected one, and push compresses a file and uploads it,
 * under a document lock unless its base revision is 0. Index updates and states gather in
 * scope.work; the caller must apply them, as nothing here writes the index. resolve_conflict joins
 * these steps in a fixed order: fetch, save the local bytes as a copy, upload the copy, and only
 * then overwrite.
 */
#include "sync/documents.h"

#include <sys/stat.h>

#include "files/files.h"
#include "library/paths.h"
#include "library/scan.h"
#include "platform/random.h"
#include "platform/sha256.h"
#include "sync/encoding.h"
#include "sync/locks.h"
#include "sync/sync_engine.h"

namespace cloud_sync {

namespace {

using lib::ErrorKind;
using library::update::Put;

} // namespace

// Reads decimal digits with at most one leading plus, so "+12" gives 12. Empty text, a lone plus,
// any other character, a value over 64 bits and zero all give none; push treats revision 0 as a
// case of its own.
std::optional<std::uint64_t> download_revision(std::string_view text)
{
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, as unsigned overflow would wrap unnoticed. The maximum ends in
        // 1615: with 1844674407370955161 read so far, a 5 still fits, while for a 6 the limit
        // drops to 1844674407370955160 and the text is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (value == 0) return std::nullopt;
    return value;
}

namespace {

// A SHA-256 is 32 bytes, hence 64 hex digits in either case. Null counts as no hash, so a missing
// header can be passed straight in.
bool is_hash_text(const std::string* text)
{
    if (!text || text->size() != 64) return false;
    for (char c : *text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// The pointer leads into the reply's own headers and is good only while that reply lives
// unchanged.
const std::string* header(const SyncReply& reply, const char* name)
{
    auto found = reply.headers.find(name);
    return found == reply.headers.end() ? nullptr : &found->second;
}

lib::AppError locked_elsewhere()
{
    return lib::AppError::make(ErrorKind::locked, "Another device is editing this document");
}

// Whether the file at `path` is what the caller last saw there.
lib::Result<bool> disk_as_expected(const library::Path& path, const std::optional<std::string>& expected)
{
    struct stat info { };
    // A path that stat cannot reach counts as absent, which matches only an empty expected. The
    // cheap tests for presence come first; the file is hashed only when both sides say there is
    // one.
    if (::stat(path.c_str(), &info) != 0) return !expected;
    if (!expected) return false;
    auto stamp = KORVEL_TRY(library::local_file_stamp(path));
    const auto* read = std::get_if<library::FileStamp>(&stamp);
    // A reading that gave no stamp counts as a change, so the caller does not overwrite a file it
    // could not read steadily.
    return read && read->content_hash == *expected;
}

} // namespace

// An existing status keeps its other fields and only changes state; an unknown path gets a fresh
// entry.
void set_doc_state(std::map<std::string, DocumentSyncStatus>& states, std::string_view rel_path, DocSyncState state)
{
    auto found = states.find(std::string(rel_path));
    if (found != states.end()) {
        found->second.state = state;
        return;
    }
    DocumentSyncStatus status;
    status.rel_path = std::string(rel_path);
    status.state = state;
    states.emplace(status.rel_path, status);
}

// Queues an entry with just the path, before any content is stored. A push that succeeds queues a
// second Put for the same id, so updates must be applied in order for the fuller one to win.
void record_created_document(
    std::vector<library::IndexUpdate>& changes, std::string_view doc_id, std::string_view rel_path)
{
    library::IndexEntry entry;
    entry.rel_path = std::string(rel_path);
    changes.push_back(Put {std::string(doc_id), std::move(entry)});
}

// The index does not change while a run queues updates, so a document added during the run shows
// up only as a Put in changes. Other kinds of update are not looked at.
bool path_taken(
    const library::SyncIndex& index, const std::vector<library::IndexUpdate>& changes, std::string_view rel_path)
{
    if (index.find_by_path(rel_path)) return true;
    for (const auto& change : changes)
        if (const auto* put = std::get_if<Put>(&change); put && put->entry.rel_path == rel_path) return true;
    return false;
}

// None means the document is unlocked or the lock is this device's own.
std::optional<RemoteLock> foreign_lock(const RemoteDoc& doc, std::string_view device_id)
{
    if (doc.lock && doc.lock->device_id != device_id) return doc.lock;
    return std::nullopt;
}

// Folds only ASCII A to Z, so "AB12" equals "ab12" whatever the locale; texts of different length
// are never equal.
bool same_hash_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

// The first field that is set decides alone: with open_path at "a.mdann" and the editor lock on
// "b.mdann", "b.mdann" is not open. The lock and the released path count only when the fields
// before them are empty.
bool is_open_path(SyncEngine& engine, std::string_view rel_path)
{
    return engine.with_state([&](EngineState& state) {
        if (state.open_path) return *state.open_path == rel_path;
        if (state.editor_lock) return state.editor_lock->rel_path == rel_path;
        if (state.released_path) return *state.released_path == rel_path;
        return false;
    });
}

// A lock record that is not editable does not count, so callers may still give back a lock they
// took for such a document.
bool holds_editor_lock(SyncEngine& engine, std::string_view doc_id)
{
    return engine.with_state([&](EngineState& state) {
        const auto& lock = state.editor_lock;
        return lock && lock->doc_id == doc_id && lock->editable;
    });
}

// Revisions only rise here: with 7 held, a late 5 changes nothing. A lock on another document is
// left alone.
void note_open_revision(SyncEngine& engine, std::string_view doc_id, std::uint64_t revision)
{
    engine.with_state([&](EngineState& state) {
        auto& lock = state.editor_lock;
        if (!lock || lock->doc_id != doc_id) return;
        lock->local_revision = std::max(lock->local_revision, revision);
        lock->remote_revision = std::max(lock->remote_revision, revision);
    });
}

namespace {

// A 2xx body taken as it arrives: hashed as received, decoded, the decoded
// bytes hashed and written to a temporary file beside the document. Failures
// are kept, to be told in the order the checks run once the body is whole.
class ContentReceiver {
public:
    // The folder is kept by reference and must outlive the receiver; the path is copied.
    ContentReceiver(const library::Path& folder, std::string_view rel_path)
        : folder_(folder)
        , rel_path_(rel_path)
    { }

    // Resets everything gathered so far, so a body that starts anew is not mixed with the pieces
    // of an earlier one. A failure to open the decoder is kept rather than told, as this runs
    // inside a callback that returns nothing.
    void begin(const ReplyHeaders& headers)
    {
        body_digest_.emplace();
        plain_digest_.emplace();
        decoder_.reset();
        decode_failure_.reset();
        content_ = FetchedContent {};
        const std::string* encoding = header(headers, "x-korvel-content-encoding");
        if (!encoding) return; // refused before decoding matters
        auto decoder = DocumentDecoder::open(*encoding);
        if (!decoder) {
            decode_failure_ = decoder.error();
            return;
        }
        decoder_.emplace(std::move(*decoder));
        content_.staged = stage();
    }

    void take(std::string_view piece)
    {
        if (!body_digest_) return;
        body_digest_->update(piece);
        // The body hash above goes on even after decoding has failed, so a damaged body is
        // reported as a hash mismatch rather than as a decoding error.
        if (!decoder_ || decode_failure_) return;
        if (auto fed = decoder_->feed(piece, [this](std::string_view decoded) { keep(decoded); }); !fed)
            decode_failure_ = fed.error();
    }

    std::string body_hash() { return body_digest_->finish_hex(); }

    // The decoded content; `body_hash` first.
    lib::Result<FetchedContent> finish(std::string body_hash)
    {
        // Tested first because the decoder is empty when it could not be opened. The caller must
        // already have refused a reply without an encoding header, which leaves no decoder and no
        // failure either.
        if (decode_failure_) return std::unexpected(*decode_failure_);
        KORVEL_TRY(decoder_->finish());
        // An identity body is the document itself: its hash is already known.
        content_.plain_hash = decoder_->identity() ? std::move(body_hash) : plain_digest_->finish_hex();
        return std::move(content_);
    }

private:
    static const std::string* header(const ReplyHeaders& headers, const char* name)
    {
        auto found = headers.find(name);
        return found == headers.end() ? nullptr : &found->second;
    }

    // None when the document's folder is not there (yet): the bytes then wait in memory.
    std::optional<platform::StagedReplacement> stage() const
    {
        // Each failure here gives none rather than an error: a folder that cannot be used yet must
        // not stop the download, and write_download resolves the path again and reports what is
        // still wrong.
        auto path = library::resolve_library_path(folder_, rel_path_);
        if (!path) return std::nullopt;
        auto folder = platform::open_folder(path->parent_path(), false);
        if (!folder) return std::nullopt;
        std::string name = path->filename().native();
        std::string temp_name = files::temporary_name(name, platform::name_limit(*folder));
        auto staged = platform::StagedReplacement::create(std::move(*folder), std::move(name), std::move(temp_name));
        if (!staged) return std::nullopt;
        return std::optional<platform::StagedReplacement>(std::move(*staged));
    }

    // Counts the size before looking at write failures. An identity body is not hashed a second
    // time, since finish takes its hash from the body.
    void keep(std::string_view decoded)
    {
        if (!decoder_->identity()) plain_digest_->update(decoded);
        content_.size += decoded.size();
        if (content_.write_failure) return;
        if (!content_.staged) {
            content_.bytes.append(decoded);
            return;
        }
        if (auto written = content_.staged->append(decoded); !written) {
            // The first write failure is kept and the temporary file dropped; decoding goes on so
            // that the hash checks can still have their say before put_in_place reports it.
            content_.write_failure = written.error();
            content_.staged.reset();
        }
    }

    const library::Path& folder_;
    std::string rel_path_;
    std::optional<platform::Sha256> body_digest_;
    std::optional<platform::Sha256> plain_digest_;
    std::optional<DocumentDecoder> decoder_;
    std::optional<lib::AppError> decode_failure_;
    FetchedContent content_;
};

} // namespace

// Brings back verified content and its revision without touching the document's own file. The
// checks run in the order revision, hash text, body hash, encoding, decoding, so the decoded bytes
// are used only once the received ones match.
lib::Result<FetchedContent> fetch_content(
    const DocumentScope& scope, std::string_view doc_id, std::string_view rel_path)
{
    auto& engine = scope.engine;
    ContentReceiver receiver(scope.library.folder, rel_path);
    const BodySink sink {
        [&](const ReplyHeaders& headers) { receiver.begin(headers); },
        [&](std::string_view piece) { receiver.take(piece); },
    };
    auto reply = KORVEL_TRY(download_content(engine.transport(), scope.snapshot, doc_id, &sink));
    if (reply.status == 404) {
        set_doc_state(scope.work.states, rel_path, DocSyncState::pending);
        return std::unexpected(
            lib::AppError::make(ErrorKind::parse, "That document has no content on the service yet"));
    }
    if (reply.status < 200 || reply.status > 299) {
        // An error body that does not parse is passed on as null, so the status still yields an
        // error.
        auto parsed = lib::records::read_value(reply.body);
        return std::unexpected(service_error(reply.status, parsed ? *parsed : Value(nullptr), "download the document"));
    }
    if (!reply.streamed) {
        // A sender that collected the body: it goes the same way, whole.
        receiver.begin(reply.headers);
        receiver.take(reply.body);
        // Swapping with an empty string gives the buffer back, where clear could keep its capacity
        // while the decoded content is held too.
        std::string().swap(reply.body);
    }
    auto refuse = [](const char* message) { return std::unexpected(lib::AppError::make(ErrorKind::parse, message)); };
    const std::string* revision_text = header(reply, "x-korvel-revision");
    const auto revision = revision_text ? download_revision(*revision_text) : std::nullopt;
    if (!revision) return refuse("The download did not carry a valid document revision");
    const std::string* hash = header(reply, "x-korvel-content-hash");
    if (!is_hash_text(hash)) return refuse("The download did not carry a valid content hash");
    std::string body_hash = receiver.body_hash();
    if (!same_hash_ignoring_case(body_hash, *hash))
        return refuse("The downloaded document did not match its content hash");
    if (!header(reply, "x-korvel-content-encoding")) return refuse("The download did not carry a content encoding");
    // From here the body hash may serve as the plain hash, which is why it is moved in after the
    // comparison.
    auto fetched = KORVEL_TRY(receiver.finish(std::move(body_hash)));
    fetched.revision = *revision;
    return fetched;
}

namespace {

// The entry of bytes that stand in the file now; read back unstably or
// changed, a zero time makes the next scan hash it again. A file that cannot
// be read back at all records nothing: the next pass looks at it afresh.
lib::Result<void> record_local_content(const DocumentScope& scope, std::string_view doc_id, std::string_view rel_path,
    const library::Path& path, std::uint64_t revision, const std::string& plain_hash, std::uint64_t size)
{
    library::IndexEntry entry;
    entry.rel_path = std::string(rel_path);
    entry.revision = revision;
    entry.plain_hash = plain_hash;
    entry.size = size;
    const auto stamp = KORVEL_TRY(library::local_file_stamp(path));
    // Size and time are taken from the file only if its hash is still the one recorded. Otherwise
    // the entry keeps the expected hash, so that what stands there now shows as a local change.
    if (const auto* read = std::get_if<library::FileStamp>(&stamp); read && read->content_hash == plain_hash) {
        entry.size = read->size;
        entry.mtime_ms = read->mtime_ms;
    }
    scope.work.changes.push_back(Put {std::string(doc_id), std::move(entry)});
    note_open_revision(scope.engine, doc_id, revision);
    set_doc_state(scope.work.states, rel_path, DocSyncState::synced);
    return {};
}

// The fetched bytes over the file at `path`, just resolved again: the
// temporary file is renamed into place when it still stands in that folder;
// should the folder have been replaced meanwhile, its bytes are written there
// afresh.
lib::Result<void> put_in_place(const library::Path& path, FetchedContent& fetched)
{
    auto write_failed = [&](const std::string& why) {
        return lib::fail(ErrorKind::io, "Could not write " + path.string() + ": " + why);
    };
    // A failure kept while streaming is told only now, after the checks in write_download.
    if (fetched.write_failure) return write_failed(*fetched.write_failure);
    // Without a temporary file the whole content is in memory and is written from there.
    if (!fetched.staged) return files::atomic_write(path, fetched.bytes);
    auto& staged = *fetched.staged;
    const std::string name = path.filename().native();
    const std::size_t limit = platform::name_limit(staged.folder());
    // What a download or write killed midway left of this document; never anything else.
    platform::remove_stale_temporaries(staged.folder(),
        [&](std::string_view file) { return file != staged.temp_name() && files::is_temporary_of(file, name, limit); });
    // Device and inode tell whether the path still leads to the folder that was opened. By name
    // alone, a replaced folder would look the same and the rename would land in the old one.
    struct stat parent { };
    if (::stat(path.parent_path().c_str(), &parent) == 0 && parent.st_dev == staged.folder().device
        && parent.st_ino == staged.folder().inode) {
        auto placed = staged.place();
        fetched.staged.reset();
        if (!placed) return write_failed(placed.error());
        return {};
    }
    // Read through the open folder, as the path now leads elsewhere, and before the reset that
    // drops the temporary file.
    auto bytes = files::read_whole_file_at(staged.folder(), staged.temp_name());
    fetched.staged.reset();
    if (!bytes) return write_failed(bytes.error().message());
    return files::atomic_write(path, *bytes);
}

} // namespace

// Needs content from fetch_content and the hash the caller last saw on disk, empty for no file. A
// document opened or changed since then is marked as a conflict and left as it is.
lib::Result<void> write_download(const DocumentScope& scope, const DownloadOrder& order, FetchedContent& fetched)
{
    auto& engine = scope.engine;
    auto& states = scope.work.states;
    auto path = KORVEL_TRY(library::resolve_library_path(scope.library.folder, order.rel_path));
    {
        // No granted write and no other Library change between the checks and the write.
        std::lock_guard file_lock(engine.library_file_lock());
        auto opened = [&]() -> lib::Result<void> {
            if (order.skip_open_check || !is_open_path(engine, order.rel_path)) return {};
            set_doc_state(states, order.rel_path, DocSyncState::conflict);
            return lib::fail(ErrorKind::conflict, "That document was opened while its download was in flight");
        };
        KORVEL_TRY(opened());
        if (!KORVEL_TRY(disk_as_expected(path, order.expected_local_hash))) {
            set_doc_state(states, order.rel_path, DocSyncState::conflict);
            // Makes sure the change is not passed over by a scan that compares times; the caller
            // must apply it although this returns a failure.
            scope.work.changes.push_back(library::update::ResetMtime {order.doc_id});
            return lib::fail(
                ErrorKind::conflict, "That document changed on this device while its download was in flight");
        }
        // Asked a second time because hashing the file takes time, in which the editor may have
        // opened it.
        KORVEL_TRY(opened());
        KORVEL_TRY(verify_access_unchanged(engine.transport(), scope.snapshot));
        // Checked again right before the write: no link may lead out of the Library meanwhile.
        path = KORVEL_TRY(library::resolve_library_path(scope.library.folder, order.rel_path));
        KORVEL_TRY(put_in_place(path, fetched));
    }
    return record_local_content(
        scope, order.doc_id, order.rel_path, path, fetched.revision, fetched.plain_hash, fetched.size);
}

lib::Result<void> download(const DocumentScope& scope, const DownloadOrder& order)
{
    auto fetched = KORVEL_TRY(fetch_content(scope, order.doc_id, order.rel_path));
    return write_download(scope, order, fetched);
}

// An upload that is stored, too large or put off counts as success, with the state telling which;
// locks, quota, revision conflicts and other errors are failures.
lib::Result<void> push(const DocumentScope& scope, const PushOrder& order)
{
    auto& engine = scope.engine;
    auto& transport = engine.transport();
    auto& states = scope.work.states;
    const auto path = KORVEL_TRY(library::resolve_library_path(scope.library.folder, order.rel_path));
    auto reading = KORVEL_TRY(library::local_file_state(path));
    auto* local = std::get_if<library::LocalFileState>(&reading);
    if (!local || local->bytes.empty()) {
        // Changed while read, or empty: nothing goes out; a later pass looks again.
        set_doc_state(states, order.rel_path, DocSyncState::pending);
        return {};
    }
    // Hash, size and time are copied out first, because the bytes are moved into the compressor
    // below.
    const std::string plain_hash = local->content_hash;
    const std::uint64_t size = local->size;
    const std::int64_t mtime_ms = local->mtime_ms;
    EncodedBody body = KORVEL_TRY(gzip_document(std::move(local->bytes), plain_hash));
    const std::string body_hash = body.content_hash;

    // Starts as the locked error, which stands if the service answers without granting the lock.
    lib::Result<UploadOutcome> outcome = std::unexpected(locked_elsewhere());
    // Revision 0 means nothing is stored yet, so the upload goes out without a document lock.
    if (order.base_revision == 0) {
        outcome = upload_document(transport, scope.snapshot, order.doc_id, 0, engine.device_id(), std::move(body));
    } else {
        std::lock_guard ops(engine.lock_ops());
        auto lock
            = lock_document(transport, scope.snapshot, order.doc_id, engine.device_id(), engine.device_name(), false);
        if (!lock) {
            outcome = std::unexpected(lock.error());
        } else if (lock->granted) {
            if (auto access = verify_access_unchanged(transport, scope.snapshot); !access)
                outcome = std::unexpected(access.error());
            else
                outcome = upload_document(
                    transport, scope.snapshot, order.doc_id, order.base_revision, engine.device_id(), std::move(body));
            // The open document keeps the lock it waited for; any other goes back at once.
            const bool unchanged = verify_access_unchanged(transport, scope.snapshot).has_value();
            const bool kept = unchanged && keep_upload_lock(engine, order.rel_path, order.doc_id);
            if (!kept && !holds_editor_lock(engine, order.doc_id) && unchanged)
                if (auto released = release_lock(transport, scope.snapshot, order.doc_id, engine.device_id());
                    !released)
                    engine.note_failure(released.error().code, 1);
        }
    }

    // Records the time and size from when the file was read, not from now, so an edit made during
    // the upload no longer fits the entry. body_hash covers the compressed bytes and plain_hash
    // the file itself.
    auto stored = [&](std::uint64_t revision) -> lib::Result<void> {
        library::IndexEntry entry {order.rel_path, revision, body_hash, plain_hash, "", size, mtime_ms};
        scope.work.changes.push_back(Put {order.doc_id, std::move(entry)});
        note_open_revision(engine, order.doc_id, revision);
        set_doc_state(states, order.rel_path, DocSyncState::synced);
        return {};
    };
    if (outcome) {
        if (const auto* done = std::get_if<UploadStored>(&*outcome)) return stored(done->revision);
        // An outcome other than UploadStored is the size limit, kept as a state so that one large
        // file does not fail the run.
        set_doc_state(states, order.rel_path, DocSyncState::tooLarge);
        return {};
    }
    const lib::AppError failure = outcome.error();
    if (failure.code == ErrorKind::quotaExceeded) {
        // Tied to the hash of the content that was refused, so an edited file can be told apart
        // from it.
        scope.work.changes.push_back(library::update::SetQuotaBlocked {order.doc_id, plain_hash});
        return std::unexpected(failure);
    }
    if (failure.code != ErrorKind::revisionConflict) return std::unexpected(failure);
    // A conflict can come from this device's own upload, accepted while the reply was lost. The
    // record settles it; if it cannot be read, the first failure is returned.
    auto record = read_document(transport, scope.snapshot, order.doc_id);
    if (!record || !*record) return std::unexpected(failure);
    const RemoteDoc& doc = **record;
    if (doc.content_hash && same_hash_ignoring_case(*doc.content_hash, body_hash))
        return stored(doc.revision); // the service already holds these bytes
    // Only the remote side is raised, so the editor's two revisions differ when the service is
    // ahead.
    engine.with_state([&](EngineState& state) {
        if (auto& lock = state.editor_lock; lock && lock->doc_id == order.doc_id)
            lock->remote_revision = std::max(lock->remote_revision, doc.revision);
    });
    return std::unexpected(failure);
}

// Tests the target under the file lock and moves without replacing, so a document that appears at
// the last moment gives a conflict instead of being lost.
lib::Result<void> move_document_file(
    SyncEngine& engine, const library::Path& folder, std::string_view from_rel, std::string_view to_rel)
{
    const auto from = KORVEL_TRY(library::resolve_library_path(folder, from_rel));
    auto to = KORVEL_TRY(library::resolve_library_path(folder, to_rel));
    std::lock_guard file_lock(engine.library_file_lock());
    auto taken = [&] {
        return lib::AppError::make(ErrorKind::conflict, "There is already a document at " + std::string(to_rel));
    };
    if (library::destination_occupied(from, to)) return std::unexpected(taken());
    const auto parent = to.parent_path();
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error)
        return lib::fail(ErrorKind::io, "Could not create " + library::path_text(parent) + ": " + error.message());
    // Checked again right before the move: no link may lead out of the Library meanwhile.
    to = KORVEL_TRY(library::resolve_library_path(folder, to_rel));
    // rename_no_replace refuses a target that exists. Where case does not matter, "Notes.mdann" is
    // already found as "notes.mdann", so that change needs the plain rename.
    struct stat info { };
    if (::stat(to.c_str(), &info) == 0) {
        // The same file under another spelling of its name.
        std::filesystem::rename(from, to, error);
    } else {
        error = library::rename_no_replace(from, to);
        if (error == std::errc::file_exists) return std::unexpected(taken());
    }
    if (error) return lib::fail(ErrorKind::io, "Could not move the document: " + error.message());
    return {};
}

// Keeps the local bytes under a copy name before the service's version takes the path. A failure
// on the way returns before the overwrite, so the local edit is still in its file.
lib::Result<void> resolve_conflict(const DocumentScope& scope, const ConflictOrder& order)
{
    auto& engine = scope.engine;
    const auto& folder = scope.library.folder;
    const auto path = KORVEL_TRY(library::resolve_library_path(folder, order.rel_path));
    auto read = files::read_whole_file(path);
    if (!read) return lib::fail(ErrorKind::io, "Could not read " + order.rel_path + ": " + read.error().message());
    const std::string local_hash = platform::sha256_hex(*read);
    const std::uint64_t local_size = read->size();

    // The service's side first: identical bytes (a crash after a download's
    // write or an upload's acceptance, before the index write) are no conflict.
    auto fetched = KORVEL_TRY(fetch_content(scope, order.doc_id, order.rel_path));
    if (fetched.plain_hash == local_hash) {
        return record_local_content(
            scope, order.doc_id, order.rel_path, path, fetched.revision, local_hash, local_size);
    }

    const std::string stem = library::clean_file_stem(order.rel_path);
    const auto slash = order.rel_path.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : order.rel_path.substr(0, slash);
    const library::Path local_folder = path.parent_path();
    std::string copy_path;
    {
        std::lock_guard file_lock(engine.library_file_lock());
        // A copy with the same content from an earlier, interrupted run is used again, so trying
        // again does not pile up copies.
        auto found
            = KORVEL_TRY(library::find_existing_conflict_copy(local_folder, stem, engine.device_name(), local_hash));
        if (found) {
            copy_path = join_library_path(parent, *found);
        } else {
            const std::string date = library::format_conflict_time(library::now_ms());
            const std::string first
                = KORVEL_TRY(library::conflict_copy_name(local_folder, stem, engine.device_name(), date));
            const std::string base = first.substr(0, first.size() - std::string_view(".mdann").size());
            // Checked again right before the write: no link may lead out of the Library meanwhile.
            KORVEL_TRY(library::resolve_library_path(folder, join_library_path(parent, first)));
            const std::string written = KORVEL_TRY(library::write_new_document(local_folder, base, *read));
            copy_path = join_library_path(parent, written);
        }
    }

    // A copy already known under that path has its document; only a new one is created and
    // uploaded. It is recorded before the push, so its id is not lost if the upload fails.
    if (!path_taken(scope.index, scope.work.changes, copy_path)) {
        const std::string copy_id = platform::random_uuid_v4();
        KORVEL_TRY(create_document(engine.transport(), scope.snapshot, copy_id, copy_path, engine.device_id()));
        record_created_document(scope.work.changes, copy_id, copy_path);
        KORVEL_TRY(push(scope, {copy_id, copy_path, 0}));
    }
    // Expects the hash read at the start, so an edit made since then stops the overwrite; that
    // edit is not in the copy.
    KORVEL_TRY(write_download(scope, {order.doc_id, order.rel_path, local_hash, order.skip_open_check}, fetched));
    // write_download has just set synced; the conflict state goes over it so the user can see that
    // a copy was made.
    set_doc_state(scope.work.states, order.rel_path, DocSyncState::conflict);
    return {};
}

} // namespace cloud_sync
