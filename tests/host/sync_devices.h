/*
 * Builds test devices that share one fake sync service, each with an engine bound to its own
 * folder under a common temporary directory. A test writes files, runs a pass for one device at a
 * time, and then reads the outcome from that device's index and engine state or from the service's
 * documents and request log. Sender, auth, settings path and lock clock are shared by the devices
 * of a fixture, so changing one of them affects them all. Folder, device id and failure reports
 * are separate for each device.
 */
#pragma once

// Devices of one account for the sync tests: engines bound to their own
// Library folders against the stateful fake, passes run from the test.

#include <atomic>
#include <filesystem>

#include "library/index.h"
#include "library/scan.h"
#include "platform/sha256.h"
#include "sync/encoding.h"
#include "sync/loop.h"
#include "sync/pass.h"
#include "sync/sync_engine.h"
#include "sync_support.h"
#include "tests_support.h"

namespace testing_support {

namespace fs = std::filesystem;
using cloud_sync::DocSyncState;
using cloud_sync::SyncState;
using lib::ErrorKind;
using nlohmann::json;

inline fakes::Reply json_reply(int status, const json& body)
{
    fakes::Reply reply;
    reply.status = status;
    reply.body = body.dump();
    return reply;
}

inline json session_for(const std::string& user, const std::string& access)
{
    // The refresh token and address are derived from the arguments, so access "abc" comes with
    // refresh token "refresh-abc" and a test can predict both.
    return {{"access_token", access}, {"refresh_token", "refresh-" + access}, {"expires_in", 3600},
        {"user", {{"id", user}, {"email", user + "@x"}}}};
}

// The names in a folder, hidden ones left out.
inline std::set<std::string> names_in(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        if (!e.path().filename().string().starts_with(".")) names.insert(e.path().filename().string());
    return names;
}

struct Device {
    fs::path library;
    std::shared_ptr<cloud_sync::SyncEngine> engine;
    std::shared_ptr<std::vector<std::pair<ErrorKind, std::uint8_t>>> reports
        = std::make_shared<std::vector<std::pair<ErrorKind, std::uint8_t>>>();
};

// Devices of one account, each an engine bound to its own Library folder,
// against the stateful fake; passes run one at a time from the test.
struct SyncDevices : testing_support::SyncServiceFixture {
    testing_support::TempDir dir;
    cloud_sync::LoopClock clock {nullptr, [] { return std::uint8_t {0}; }, [] { return std::int64_t {1234}; }};
    // The time edit locks are taken and renewed at, moved by the test.
    std::shared_ptr<std::atomic<std::int64_t>> lock_clock = std::make_shared<std::atomic<std::int64_t>>(1'000'000);

    // The name becomes the folder, the host name and part of the device id ("A" gives "dev-A"), so
    // two devices in one test need different names. The default user is the same as in
    // remote_docs.
    Device device(const std::string& name, const std::string& user = "u1")
    {
        Device d;
        d.library = dir / name;
        fs::create_directories(d.library);
        cloud_sync::SyncEngine::Parts parts;
        parts.sender = sender;
        parts.auth = sync_auth;
        parts.settings_source = dir / "settings.json";
        parts.device_id = "dev-" + name;
        parts.host_name = name;
        // This lambda and the reporter capture shared pointers by value, so both targets outlive
        // the local Device for as long as the engine holds the lambdas.
        parts.clock = [at = lock_clock] { return at->load(); };
        parts.failure_reporter
            = [reports = d.reports](ErrorKind kind, std::uint8_t stage) { reports->emplace_back(kind, stage); };
        d.engine = std::make_shared<cloud_sync::SyncEngine>(std::move(parts));
        d.engine->with_state([&](cloud_sync::EngineState& s) { s.bound_user_id = user; });
        d.engine->load_config(d.library, true);
        return d;
    }
    void pass(Device& d) { cloud_sync::run_iteration(*d.engine, clock); }
    // Hands the Result of sync_pass to the test, where pass goes through run_iteration and gives
    // nothing back. The engine must be bound, because bound_library is dereferenced.
    lib::Result<bool> raw_pass(Device& d) { return cloud_sync::sync_pass(*d.engine, *d.engine->bound_library()); }
    static library::SyncIndex index(Device& d) { return library::load_bound_index(*d.engine->bound_library()).value(); }
    template <class F> static auto state(Device& d, F&& f)
    {
        // The lambda's deduced return type drops references, so the caller gets a copy and not a
        // reference into the engine state.
        return d.engine->with_state([&](cloud_sync::EngineState& s) { return f(s); });
    }
    json remote_docs(const std::string& user = "u1")
    {
        return service.documents().state()["accounts"][user]["documents"];
    }
    json remote_by_path(const std::string& path)
    {
        // A deleted document can still be listed under its path, so the flag is checked too.
        // Without a live match the result is JSON null.
        for (const auto& doc : remote_docs())
            if (doc["rel_path"] == path && !doc["deleted"].get<bool>()) return doc;
        return nullptr;
    }
    std::vector<fakes::LoggedRequest> log_since(std::size_t from)
    {
        auto all = service.log();
        // With five entries logged, from 3 gives the last two. The clamp turns a larger from into
        // an empty list instead of an iterator past the end.
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
    }
    // The target is matched by prefix, so "/v1/documents/d1" also counts requests to
    // "/v1/documents/d1/content".
    std::size_t count_since(std::size_t from, const std::string& method, const std::string& target_prefix)
    {
        std::size_t n = 0;
        for (const auto& r : log_since(from))
            if (r.method == method && r.target.starts_with(target_prefix)) ++n;
        return n;
    }
    // Every live document on the service equals the file at its path in each Library.
    void expect_libraries_match_service(std::initializer_list<Device*> devices)
    {
        std::set<std::string> live;
        for (const auto& doc : remote_docs()) {
            // Revision 0 is a document created without an upload so far, so no Library is expected
            // to hold a file for it.
            if (doc["deleted"].get<bool>() || doc["revision"] == 0) continue;
            live.insert(doc["rel_path"].get<std::string>());
            for (Device* d : devices) {
                const auto bytes = read_file(d->library / doc["rel_path"].get<std::string>());
                // The service's hash covers the stored form, so the plain file is compressed again
                // before hashing when the document is kept as gzip. This relies on gzip_document
                // giving the same bytes for the same input.
                const auto stored = platform::sha256_hex(
                    doc["content_encoding"] == "gzip" ? cloud_sync::gzip_document(bytes).value().bytes : bytes);
                EXPECT_EQ(stored, doc["content_hash"]) << doc["rel_path"];
            }
        }
        // The loop above starts from the service and would miss a file that exists on a device
        // alone. Comparing the two path sets finds extra files as well as absent ones.
        for (Device* d : devices) {
            std::set<std::string> files;
            const auto scan = library::scan_library(d->library, {}, {}).value();
            for (const auto& f : scan.documents)
                files.insert(f.rel_path);
            EXPECT_EQ(files, live) << d->library;
        }
    }
};

} // namespace testing_support
