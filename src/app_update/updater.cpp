/*
 * Asks the feed for a newer release and downloads its package. check_for_update fills the
 * placeholders in the feed address, sends the request and, when the answer names a newer version,
 * returns an offer together with an AvailableUpdate holding the address, signature and public key.
 * download_update works from that record: it streams the package into memory and returns it only
 * once verify_package accepts it. Both take the core as const and leave its flow alone, and each
 * call creates a client of its own.
 */
#include <cstdio>

#include "app_update/minisign.h"
#include "app_update/release.h"
#include "app_update/update_service.h"
#include "lib/context.h"
#include "lib/record_reader.h"
#include "platform/https_client.h"

namespace app_update {

namespace {

using lib::AppError;
using lib::ErrorKind;
using Kind = UpdaterFailure::Kind;

constexpr std::chrono::seconds kFeedTimeout {20};
constexpr std::chrono::seconds kProbeTimeout {10};
constexpr int kMaxRedirects = 5;

std::string user_agent() { return "korvel-updater/" + std::string(lib::kVersion); }

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again and the loop ends. `from` must not be empty, since an empty string is found at
// every position.
std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// "+" is encoded because query parsers commonly read it as a space: "1.2.0+5" becomes "1.2.0%2B5".
// Characters such as "%", "&" and "/" pass through unchanged, so this suits version text and is no
// general URL encoder.
std::string percent_encode_version(std::string_view version)
{
    std::string out;
    for (unsigned char c : version) {
        if (c < 0x20 || c == '+' || c >= 0x7f) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string substitute(std::string url)
{
    const std::string version = percent_encode_version(lib::kVersion);
    // Each placeholder is looked for with raw and with percent-encoded braces, because
    // parse_feed_url keeps the path and query as they were written and either form can reach this
    // point.
    for (auto [from, to] : {std::pair<std::string_view, std::string_view> {"%7B%7Bcurrent_version%7D%7D", version},
             {"%7B%7Btarget%7D%7D", "linux"}, {"%7B%7Barch%7D%7D", "x86_64"}, {"%7B%7Bbundle_type%7D%7D", "unknown"},
             {"{{current_version}}", version}, {"{{target}}", "linux"}, {"{{arch}}", "x86_64"},
             {"{{bundle_type}}", "unknown"}})
        url = replace_all(std::move(url), from, to);
    return url;
}

UpdaterFailure transport(const platform::HttpsFailure& failure)
{
    if (failure.kind == platform::HttpsFailure::Kind::timeout) return {Kind::http_timeout, failure.description};
    if (failure.kind == platform::HttpsFailure::Kind::too_large)
        return {Kind::http_failure, "the answer is larger than this version accepts"};
    return {Kind::http_failure, failure.description};
}

lib::Result<std::shared_ptr<platform::HttpsClient>> updater_client(const UpdateCore& core)
{
    auto client = platform::HttpsClient::create(core.ca_file);
    if (!client)
        return std::unexpected(
            describe_updater_error({Kind::http_failure, "the client could not start: " + client.error()}));
    return *client;
}

} // namespace

lib::Result<CheckResult> check_for_update(const UpdateCore& core)
{
    // The placeholders are filled before parsing, so the scheme test below applies to the address
    // that is really requested.
    const std::string url = substitute(core.feed_url);
    auto parsed_url = parse_feed_url(url);
    if (!parsed_url)
        return std::unexpected(describe_updater_error({Kind::url_parse, "the feed address does not parse"}));
    if (parsed_url->scheme != "https")
        return std::unexpected(describe_updater_error(
            {Kind::insecure_transport, "The configured updater endpoint must use a secure protocol like `https`."}));
    auto running = parse_version(lib::kVersion);
    if (!running) return std::unexpected(describe_updater_error({Kind::semver, "the running version is unreadable"}));
    // One client per check, with the extra roots of a test deployment; the
    // status probe below reaches the same feed through it.
    auto client = KORVEL_TRY(updater_client(core));

    platform::HttpsRequest request;
    request.method = "GET";
    request.url = url;
    request.headers = {{"Accept", "application/json"}, {"User-Agent", user_agent()}};
    request.timeout = kFeedTimeout;
    request.body_limit = kFeedBodyLimit;
    auto reply = client->send(request);
    if (!reply) return std::unexpected(describe_updater_error(transport(reply.error())));
    // 204 means that there is no update. It has to be tested before the general 2xx branch, which
    // would try to read the empty body as JSON and report a failure.
    if (reply->status == 204) return CheckResult {};
    if (reply->status >= 200 && reply->status <= 299) {
        auto body = lib::records::read_value(reply->body);
        if (!body)
            return std::unexpected(
                describe_updater_error({Kind::http_failure, "the feed's answer is not JSON: " + body.error()}));
        auto record = read_release_record(*body);
        if (!record) return std::unexpected(describe_updater_error(record.error()));
        if (!is_newer_release(*running, record->version)) return CheckResult {};
        auto update = std::make_shared<AvailableUpdate>();
        update->running_version = std::string(lib::kVersion);
        // The normalised form matters later: a feed version "v1.4.0" is stored as "1.4.0", and
        // download_update hands that text to verify_package as the version the signed comment must
        // name.
        update->version = version_text(record->version);
        update->notes = record->notes;
        update->date = record->date;
        update->url = record->url;
        update->signature = record->signature;
        update->pubkey = core.pubkey;
        UpdateOffer offer {update->version, update->notes, update->date};
        return CheckResult {std::pair {std::move(offer), std::shared_ptr<const AvailableUpdate>(std::move(update))}};
    }

    // No release came back: the feed's own status says why.
    platform::HttpsRequest probe;
    // Each 2xx reply has returned above, so this second request runs only after some other status.
    // It waits at most 10 seconds, against 20 for the first.
    probe.method = "GET";
    probe.url = url;
    probe.headers = {{"Accept", "application/json"}};
    probe.timeout = kProbeTimeout;
    probe.body_limit = kFeedBodyLimit;
    auto probed = client->send(probe);
    if (!probed && !probed.error().in_body) return std::unexpected(describe_http_status(std::nullopt));
    // The body is not needed: a reply that fails while its body is read still gave its status.
    return std::unexpected(describe_http_status(probed ? probed->status : std::optional<std::uint16_t>()));
}

lib::Result<Package> download_update(const UpdateCore& core, const AvailableUpdate& update, runtime::Notify& cancel,
    const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& on_chunk)
{
    auto client = KORVEL_TRY(updater_client(core));
    platform::StreamRequest request;
    request.url = update.url;
    request.headers = {{"Accept", "application/octet-stream"}, {"User-Agent", user_agent()}};
    // No limit on the whole download; only on a silence.
    request.head_timeout = core.stall_timeout;
    request.idle_timeout = core.stall_timeout;
    request.cancel = &cancel;
    request.max_redirects = kMaxRedirects;

    // The handlers below capture these locals by reference, so they must not be used after this
    // function returns. A handler that stops the transfer leaves its reason in `problem`.
    std::optional<AppError> problem;
    std::string buffer;
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
    platform::StreamHandlers handlers;
    handlers.on_head = [&](const platform::StreamHead& head) {
        if (head.status < 200 || head.status > 299) {
            problem = describe_updater_error({Kind::network,
                "Download request failed with status: " + std::to_string(head.status) + " "
                    + platform::reason_phrase(head.status)});
            return false;
        }
        total = head.content_length;
        // The announced size is tested before `reserve`, so an oversized claim allocates nothing.
        // A package of exactly 512 MiB still passes.
        if (total && *total > kPackageLimit) {
            problem = describe_updater_error({Kind::http_failure, "the package is larger than this version accepts"});
            return false;
        }
        if (total) buffer.reserve(static_cast<std::size_t>(*total));
        return true;
    };
    handlers.on_piece = [&](std::string_view piece) {
        // Counts the bytes that really arrive, as the announced length may be absent or wrong. The
        // test comes before `append`, so the buffer never grows past kPackageLimit.
        received += piece.size();
        if (received > kPackageLimit) {
            problem = describe_updater_error({Kind::http_failure, "the package is larger than this version accepts"});
            return false;
        }
        on_chunk(received, total);
        buffer.append(piece);
        return true;
    };
    auto ended = client->stream(request, handlers);
    // Tested before `ended`, so a handler's own reason wins over whatever the client reports for a
    // transfer it was told to stop.
    if (problem) return std::unexpected(*problem);
    if (!ended) {
        using FailureKind = platform::HttpsFailure::Kind;
        if (ended.error().kind == FailureKind::cancelled)
            return lib::fail(ErrorKind::cancelled, "The download was cancelled.");
        if (ended.error().kind == FailureKind::timeout)
            return lib::fail(ErrorKind::timeout,
                "The download stopped: nothing arrived for "
                    + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(core.stall_timeout).count())
                    + " seconds.");
        return std::unexpected(describe_updater_error(transport(ended.error())));
    }
    // The check needs the complete package, so `on_chunk` may already have reported full progress
    // for one that is then refused. On failure the buffer is dropped with this call; on success it
    // is moved, not copied, into the shared string.
    if (auto verified = verify_package(buffer, update.pubkey, update.signature, update.version); !verified)
        return std::unexpected(describe_updater_error(verified.error()));
    return std::make_shared<const std::string>(std::move(buffer));
}

} // namespace app_update
