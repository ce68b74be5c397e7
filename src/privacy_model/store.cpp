/*
 * Keeps the model folder honest: a file counts as present only after its size and SHA-256 have
 * matched its pin. Since hashing is slow, a match is remembered with the file's size and
 * modification time and reused while both stay the same. Status, reads and the downloader go
 * through that check. One mutex guards the remembered matches, the cancel handle and the removal
 * flag; it is held briefly and not during hashing or deleting. Removal and download exclude each
 * other through the flag and the handle.
 */
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/memory.h"
#include "platform/sha256.h"
#include "platform/unique_fd.h"
#include "privacy_model/privacy_model.h"

namespace privacy_model {

namespace fs = std::filesystem;
using lib::ErrorKind;
using lib::fail;

namespace {

constexpr std::size_t kHashPiece = 1024 * 1024;

// Reads errno, so it has to be called before another system call can change it.
std::error_code last_error() { return {errno, std::generic_category()}; }

} // namespace

lib::AppError open_error(const std::error_code& error)
{
    return lib::AppError::io("Could not open the privacy model: " + error.message());
}

lib::AppError read_error(const std::error_code& error)
{
    return lib::AppError::io("Could not read the privacy model: " + error.message());
}

Result<std::optional<FileMetadata>> file_metadata(const fs::path& path)
{
    std::error_code error;
    const auto state = fs::status(path, error);
    // A missing file or parent is a normal answer, not a failure; anything else, such as denied
    // access, is reported.
    if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory)
        return fail(ErrorKind::io, "Could not read the privacy model folder: " + error.message());
    if (error || !fs::is_regular_file(state)) return std::optional<FileMetadata>();
    FileMetadata metadata;
    metadata.size = fs::file_size(path, error);
    if (error) {
        // The file can vanish between the two calls, which counts as missing too.
        if (error == std::errc::no_such_file_or_directory) return std::optional<FileMetadata>();
        return fail(ErrorKind::io, "Could not read the privacy model folder: " + error.message());
    }
    const auto modified = fs::last_write_time(path, error);
    // A time that cannot be read is left empty and does not fail the call.
    if (!error) metadata.modified = modified;
    return std::optional<FileMetadata>(metadata);
}

Json PrivacyModelStatus::to_json() const
{
    Json list = Json::array();
    for (const auto& file : files)
        list.push_back({{"name", file.name}, {"size", file.size}, {"sha256", file.sha256}, {"present", file.present}});
    return {{"ready", ready}, {"downloading", downloading}, {"repository", repository}, {"revision", revision},
        {"totalBytes", total_bytes}, {"files", std::move(list)}};
}

PrivacyModelStore::PrivacyModelStore(fs::path folder, ModelPins pins)
    : folder_(std::move(folder))
    , pins_(std::move(pins))
{ }

void PrivacyModelStore::forget(const std::string& name)
{
    std::lock_guard lock(mutex_);
    verified_.erase(name);
}

Result<bool> PrivacyModelStore::verify_file(const PinnedModelFile& pin)
{
    // Without pins nothing can be verified, and nothing on disk is touched.
    if (!pins_.pinned()) return false;
    const fs::path path = folder_ / pin.name;
    // Taken before the file is hashed. If the file changes meanwhile, the remembered values no
    // longer match it and the next call hashes again.
    const auto metadata = KORVEL_TRY(file_metadata(path));
    if (!metadata) {
        forget(pin.name);
        return false;
    }
    {
        // The lock covers just the lookup, so other threads are not held up while a file is being
        // hashed.
        std::lock_guard lock(mutex_);
        auto found = verified_.find(pin.name);
        if (found != verified_.end() && found->second == *metadata) return true;
    }
    // A wrong size settles the matter without reading the file, and it falls through to the
    // deletion below.
    if (metadata->size == pin.size) {
        platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        // A file that cannot be opened or read has not been proven bad, so these errors return
        // without deleting it.
        if (!fd.valid()) return std::unexpected(open_error(last_error()));
        platform::Sha256 hash;
        std::vector<char> buffer(kHashPiece);
        for (;;) {
            const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
            if (got < 0) {
                // A signal interrupted the read before it delivered data; trying again loses
                // nothing.
                if (errno == EINTR) continue;
                return std::unexpected(read_error(last_error()));
            }
            if (got == 0) break;
            hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        }
        if (hash.finish_hex() == pin.sha256) {
            record_verified(pin.name, *metadata);
            return true;
        }
    }
    // Reached with a wrong size or a wrong digest. The remembered match goes first, so it is gone
    // even if the deletion fails.
    forget(pin.name);
    std::error_code error;
    fs::remove(path, error);
    if (error) return fail(ErrorKind::io, "Could not remove an unverified model file: " + error.message());
    return false;
}

Result<PrivacyModelStatus> PrivacyModelStore::status()
{
    PrivacyModelStatus out;
    // Starts true and is cleared by the first absent file. In an unpinned table `verify_file`
    // answers false, so ready ends up false.
    out.ready = true;
    for (const auto& pin : pins_.files) {
        // Called without the lock, because `verify_file` takes the same non-recursive mutex
        // itself.
        const bool present = KORVEL_TRY(verify_file(pin));
        out.ready = out.ready && present;
        out.files.push_back({pin.name, pin.size, pin.sha256, present});
    }
    {
        std::lock_guard lock(mutex_);
        out.downloading = cancel_ != nullptr;
    }
    out.repository = pins_.repository;
    out.revision = pins_.revision;
    out.total_bytes = pins_.total_bytes();
    return out;
}

Result<std::vector<std::uint8_t>> PrivacyModelStore::read_range(
    std::string_view name, std::uint64_t offset, std::uint64_t length)
{
    const PinnedModelFile* pin = nullptr;
    for (const auto& file : pins_.files)
        if (file.name == name) pin = &file;
    if (!pin) return fail(ErrorKind::notFound, "No privacy model file is called " + std::string(name));
    if (length < 1 || length > kMaxReadBytes)
        return fail(ErrorKind::blocked,
            "A privacy model read must ask for between 1 and " + std::to_string(kMaxReadBytes) + " bytes");
    // The first test keeps the sum from wrapping around. For a 100-byte file, offset 90 with
    // length 10 passes and length 11 is refused.
    if (offset > std::numeric_limits<std::uint64_t>::max() - length || offset + length > pin->size)
        return fail(ErrorKind::blocked, "A privacy model read reached past the end of the file");
    // Comes after the cheap argument checks, since it may hash the whole file. For an unchanged
    // file it costs only a metadata lookup.
    if (!KORVEL_TRY(verify_file(*pin)))
        return fail(ErrorKind::notFound, "The privacy model is not downloaded, or failed verification.");

    platform::UniqueFd fd(::open((folder_ / pin->name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(open_error(last_error()));
    if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(read_error(last_error()));
    // A piece is megabytes of fresh pages; asked for large ones before they are
    // filled, they cost a few faults instead of one per 4 KiB.
    std::vector<std::uint8_t> bytes;
    bytes.reserve(length);
    platform::prefer_large_pages(bytes.data(), bytes.capacity());
    bytes.resize(length);
    std::size_t done = 0;
    // read may deliver less than was asked for, so it repeats until the range is full.
    while (done < bytes.size()) {
        const ssize_t got = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(read_error(last_error()));
        }
        // The range was within the pinned size, so an early end means the file has shrunk; a short
        // answer is not returned.
        if (got == 0) return fail(ErrorKind::io, "Could not read the privacy model: the file ended early");
        done += static_cast<std::size_t>(got);
    }
    return bytes;
}

Result<PrivacyModelStatus> PrivacyModelStore::remove()
{
    {
        // Both tests and the flag share one lock, so no download can be claimed between them.
        std::lock_guard lock(mutex_);
        if (removing_) return fail(ErrorKind::conflict, "The privacy model is already being removed.");
        if (cancel_) return fail(ErrorKind::conflict, "Cancel the running download before removing the model.");
        removing_ = true;
        verified_.clear();
    }
    // Its destructor clears the flag on every way out, including a failed unlink; otherwise later
    // downloads and removals would be refused for good.
    struct Done {
        PrivacyModelStore& store;
        ~Done()
        {
            std::lock_guard lock(store.mutex_);
            store.removing_ = false;
        }
    } done {*this};
    for (const auto& pin : pins_.files) {
        // Covers the part file as well, which an interrupted program may have left behind.
        for (const auto& path : {folder_ / pin.name, folder_ / (pin.name + ".part")}) {
            // Only files go; a folder of that name is not the model and stays.
            if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR && errno != EISDIR)
                return fail(ErrorKind::io, "Could not remove the privacy model: " + last_error().message());
        }
    }
    return status();
}

bool PrivacyModelStore::cancel_download()
{
    std::lock_guard lock(mutex_);
    if (!cancel_) return false;
    // Only signals. `cancel_` stays set until the download releases its claim, so a new one is
    // refused until then.
    cancel_->notify_one();
    return true;
}

Result<std::shared_ptr<runtime::Notify>> PrivacyModelStore::claim_download()
{
    std::lock_guard lock(mutex_);
    if (removing_)
        return fail(ErrorKind::conflict,
            "The privacy model is being removed. Download it again once the removal has finished.");
    if (cancel_) return fail(ErrorKind::conflict, "The privacy model is already being downloaded.");
    // A fresh Notify for each claim, so a late signal to an earlier download cannot stop this one.
    // Being non-null also marks a download as running.
    cancel_ = std::make_shared<runtime::Notify>();
    return cancel_;
}

void PrivacyModelStore::release_download()
{
    std::lock_guard lock(mutex_);
    // Drops only the store's reference; the downloader holds its own, so the object stays valid
    // for a transfer still using it.
    cancel_.reset();
}

void PrivacyModelStore::record_verified(const std::string& name, const FileMetadata& metadata)
{
    std::lock_guard lock(mutex_);
    // Overwrites an older entry, as a replaced file has a new size or time.
    verified_[name] = metadata;
}

} // namespace privacy_model
