/*
 * Downloads the pinned model files and puts them in the store's folder. A run checks what is
 * already there, claims the store's single download slot, then takes the pins in order, skipping
 * verified files and streaming the others. Bytes go to a ".part" file while they are counted and
 * hashed, and the rename to the final name happens only after size and digest match. The claim's
 * Notify carries a cancel request from the store into the running transfer, and the claim is given
 * back on success and failure alike.
 */
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include "http/exchange.h"
#include "lib/app_handle.h"
#include "lib/context.h"
#include "lib/deployment.h"
#include "platform/https_client.h"
#include "platform/sha256.h"
#include "platform/unique_fd.h"
#include "privacy_model/privacy_model.h"

namespace privacy_model {

namespace fs = std::filesystem;
using lib::AppError;
using lib::ErrorKind;
using lib::fail;

namespace {

constexpr int kMaxRedirects = 5;

// Must be called directly after the failing call, before anything else can change errno.
std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

AppError write_error(const std::string& reason) { return AppError::io("Could not write the model file: " + reason); }

// A part file of our own: a link or anything else found at its name is
// removed first, so the download never writes through it.
std::expected<platform::UniqueFd, AppError> create_part_file(const fs::path& path)
{
    struct stat found { };
    // lstat looks at the name itself; stat would follow a link and report its target as a regular
    // file.
    if (::lstat(path.c_str(), &found) == 0 && !S_ISREG(found.st_mode)) {
        // rmdir removes only an empty directory, so one with content makes the download fail
        // instead of losing that content.
        if (S_ISDIR(found.st_mode) ? ::rmdir(path.c_str()) != 0 : ::unlink(path.c_str()) != 0)
            return std::unexpected(write_error(errno_text()));
    }
    // O_TRUNC drops the bytes of an earlier attempt, and O_NOFOLLOW makes the open fail if a link
    // has appeared since the lstat.
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return std::unexpected(write_error(errno_text()));
    // The mode given to open applies only to a new file; a leftover part file keeps its old mode
    // until this call.
    if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(write_error(errno_text()));
    return fd;
}

// Every way out after the claim gives it back, exactly once.
struct ClaimRelease {
    PrivacyModelStore& store;
    bool held = true;
    void release()
    {
        // The exchange makes a second call do nothing, so an early `release()` and the destructor
        // can both run.
        if (std::exchange(held, false)) store.release_download();
    }
    ~ClaimRelease() { release(); }
};

// Fetches one file into its part file and places it. Any failure leaves no part file.
Result<void> fetch_file(PrivacyModelStore& store, const PinnedModelFile& pin, std::uint64_t index,
    const DownloadSettings& settings, runtime::Notify& cancel,
    const std::function<void(const PrivacyModelProgress&)>& progress)
{
    const ModelPins& pins = store.pins();
    // The part file sits beside the final one so that the rename stays within one folder.
    const fs::path part = store.folder() / (pin.name + ".part");
    const fs::path final_path = store.folder() / pin.name;
    auto client = KORVEL_TRY(http::shared_client());

    platform::StreamRequest request;
    request.url = settings.hub_url + "/" + pins.repository + "/resolve/" + pins.revision + "/" + pin.hub_path;
    request.headers = {{"User-Agent", settings.user_agent}};
    request.head_timeout = settings.head_timeout;
    request.idle_timeout = settings.idle_timeout;
    request.cancel = &cancel;
    request.allow_loopback_http = settings.allow_loopback_http;
    request.max_redirects = kMaxRedirects;

    // The handlers can only answer false to stop the stream; the reason is left here for
    // `transfer` to return.
    std::optional<AppError> problem;
    platform::UniqueFd fd;
    platform::Sha256 hash;
    std::uint64_t received = 0;
    std::optional<std::uint64_t> reported;
    platform::StreamHandlers handlers;
    handlers.on_head = [&](const platform::StreamHead& head) {
        if (head.status < 200 || head.status > 299) {
            problem = AppError::make(ErrorKind::http,
                "The model download failed (" + std::to_string(head.status) + " " + platform::reason_phrase(head.status)
                    + ").");
            return false;
        }
        // A missing length is accepted here; the running count and the final size comparison then
        // settle it.
        if (head.content_length && *head.content_length != pin.size) {
            problem = AppError::parse("The server offered a model file of a different size than the pinned release; "
                                      "nothing was downloaded.");
            return false;
        }
        // Created only once the head has been accepted, so a refused answer never touches the
        // disk.
        auto created = create_part_file(part);
        if (!created) {
            problem = created.error();
            return false;
        }
        fd = std::move(*created);
        return true;
    };
    handlers.on_piece = [&](std::string_view piece) {
        // Saturates instead of wrapping, since a wrapped count would look small and pass the size
        // limit below.
        received = received > std::numeric_limits<std::uint64_t>::max() - piece.size()
            ? std::numeric_limits<std::uint64_t>::max()
            : received + piece.size();
        // Tested before the write, so a piece that goes over the pinned size is not stored even in
        // part.
        if (received > pin.size) {
            problem = AppError::parse("The server sent more bytes than the pinned model file holds; nothing was kept.");
            return false;
        }
        hash.update(piece);
        if (!platform::write_all(fd.get(), piece)) {
            problem = write_error(errno_text());
            return false;
        }
        const std::uint64_t scaled = received > std::numeric_limits<std::uint64_t>::max() / 100
            ? std::numeric_limits<std::uint64_t>::max()
            : received * 100;
        // With 50 of 200 bytes received this is 5000 / 200 = 25. The lower bound of 1 avoids a
        // division by zero.
        const std::uint64_t percent = scaled / std::max<std::uint64_t>(pin.size, 1);
        // One event per whole percent, not per piece: in a 1000-byte file, 10 and 19 bytes are
        // both 1 percent, so the second is silent.
        if (!reported || *reported != percent) {
            reported = percent;
            progress({pin.name, index, pins.files.size(), received, pin.size});
        }
        return true;
    };

    // Collects the failing exits of the transfer in one result, so the cleanup below is written
    // once and covers them all.
    auto transfer = [&]() -> Result<void> {
        auto ended = client->stream(request, handlers);
        if (!ended) {
            const auto& failure = ended.error();
            using Kind = platform::HttpsFailure::Kind;
            if (failure.kind == Kind::cancelled) return fail(ErrorKind::cancelled, "The model download was cancelled.");
            if (failure.kind == Kind::timeout)
                return fail(ErrorKind::timeout,
                    failure.in_body ? "The model download stalled." : "The model server did not answer in time.");
            return fail(ErrorKind::http,
                (failure.in_body ? "The model download was interrupted: " : "The model download could not start: ")
                    + failure.description);
        }
        if (problem) return std::unexpected(*problem);
        // Flushed before the rename, so that the final name does not come to stand for data that
        // has not reached the disk.
        if (::fsync(fd.get()) != 0) return std::unexpected(write_error(errno_text()));
        fd.reset();
        if (received != pin.size)
            return fail(ErrorKind::parse, "The model download ended early; the incomplete file was discarded.");
        // Pins are checked lower-case, and the digest is written lower-case.
        if (hash.finish_hex() != pin.sha256)
            return fail(ErrorKind::parse,
                "The downloaded model failed verification against its pinned hash and was discarded.");
        return {};
    };
    // Also reached when the head was refused and no part file was created; the unlink then simply
    // finds nothing, and its result is ignored.
    if (auto done = transfer(); !done) {
        fd.reset();
        ::unlink(part.c_str());
        return done;
    }
    // The rename replaces the name in one step, so a reader sees either the old state or the
    // complete file.
    if (::rename(part.c_str(), final_path.c_str()) != 0) {
        // Saved before the unlink, which may overwrite errno.
        const std::string reason = errno_text();
        ::unlink(part.c_str());
        return fail(ErrorKind::io, "Could not place the downloaded model file: " + reason);
    }
    auto metadata = KORVEL_TRY(file_metadata(final_path));
    if (!metadata) return fail(ErrorKind::io, "The downloaded model file disappeared after it was placed");
    // Remembers the digest just checked together with the placed file's size and time, so the next
    // `verify_file` need not hash it again.
    store.record_verified(pin.name, *metadata);
    return {};
}

} // namespace

Json PrivacyModelProgress::to_json() const
{
    return {{"file", file}, {"index", index}, {"count", count}, {"received", received}, {"total", total}};
}

DownloadSettings download_settings(lib::AppHandle& app)
{
    DownloadSettings settings;
    settings.hub_url = app.deployment().model_hub_url;
    // The request URL adds its own "/" after the hub, so trailing ones are cut here.
    while (settings.hub_url.ends_with('/'))
        settings.hub_url.pop_back();
    settings.allow_loopback_http = app.deployment().allow_loopback_http;
    settings.user_agent = "Korvel/" + std::string(lib::kVersion);
    return settings;
}

Result<PrivacyModelStatus> download(PrivacyModelStore& store, runtime::TaskPool& blocking,
    const DownloadSettings& settings, const std::function<void(const PrivacyModelProgress&)>& progress)
{
    // Nothing goes out for a model this build cannot verify.
    if (!store.pins().pinned())
        return fail(ErrorKind::notConfigured,
            "This version of Korvel names no verified screening model, so it can't be downloaded.");
    if (settings.hub_url.empty())
        return fail(ErrorKind::notConfigured,
            "This version of Korvel names no model hub, so the screening model "
            "can't be downloaded.");
    // The status itself is discarded. The call does the slow hashing on the pool and deletes bad
    // files, so the checks in the loop below can usually answer from the store's remembered
    // results.
    KORVEL_TRY(on_blocking_pool<PrivacyModelStatus>(
        blocking, [&store] { return store.status(); }, "The privacy model check did not finish: "));

    auto cancel = KORVEL_TRY(store.claim_download());
    // Must directly follow the claim: a return in between would leave the store reporting a
    // download that never ends.
    ClaimRelease release {store};

    std::error_code error;
    fs::create_directories(store.folder(), error);
    if (!error) fs::permissions(store.folder(), fs::perms::owner_all, fs::perm_options::replace, error);
    if (error)
        return fail(ErrorKind::io,
            "Could not create the privacy model folder " + store.folder().string() + ": " + error.message());

    const auto& files = store.pins().files;
    for (std::uint64_t index = 0; index < files.size(); ++index) {
        const auto& pin = files[index];
        // A file already in place still gets one event, with received equal to total, so the
        // listener sees it as complete.
        if (KORVEL_TRY(store.verify_file(pin))) {
            progress({pin.name, index, files.size(), pin.size, pin.size});
            continue;
        }
        // A failure ends the run but leaves earlier files in place; a later run verifies and skips
        // them.
        KORVEL_TRY(fetch_file(store, pin, index, settings, *cancel, progress));
    }
    // Released before the status is taken, which would otherwise report this finished download as
    // still running.
    release.release();
    return store.status();
}

} // namespace privacy_model
