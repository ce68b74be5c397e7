// Cloud Sync against the stateful fake document service, run in a child
// process on loopback so that its copies of the bytes are not counted here.
//  1. A pass over 1,000 synced, unchanged 64 KiB documents, beside sha256sum
//     over the same files. Goal: at most 0.5 times that, reading no document.
//  2. Push and download of a 52,428,800-byte document, compressible and random,
//     beside curl + sha256sum (+ gzip -6 or gunzip) of the same bytes against the
//     same endpoint, in three rounds (medians). Goal: each at most 1.5 times
//     that, peak memory growing by at most 5 times the document size.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "auth_support.h"
#include "document_service.h"
#include "fake_service.h"
#include "library/index.h"
#include "library/paths.h"
#include "platform/random.h"
#include "settings_fixtures.h"
#include "sync/loop.h"
#include "sync/transport.h"
#include "tests_support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// What earlier steps left for the disk to write is written first, untimed:
// the tools never flush, so the next step's flush would otherwise pay for them.
void settle() { ::sync(); }

// The goals for bench/run_all.mjs: one JSON line at the end, each goal its text and whether it was met.
std::vector<std::pair<std::string, bool>> goals;

void goal(bool met, const char* format, ...) __attribute__((format(printf, 2, 3)));
void goal(bool met, const char* format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    goals.emplace_back(text, met);
}

void report_goals()
{
    std::string line = "korvel-bench-goals [";
    for (std::size_t i = 0; i < goals.size(); ++i) {
        line += i ? ",{\"goal\":\"" : "{\"goal\":\"";
        for (char c : goals[i].first) {
            if (c == '"' || c == '\\') line += '\\';
            line += c;
        }
        line += goals[i].second ? "\",\"met\":true}" : "\",\"met\":false}";
    }
    std::printf("%s]\n", line.c_str());
}

double timed_shell(const std::string& command)
{
    settle();
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
    return seconds_since(start);
}

std::string random_bytes(std::size_t size)
{
    std::string out(size, '\0');
    platform::random_bytes(std::span(reinterpret_cast<unsigned char*>(out.data()), out.size()));
    return out;
}

long status_kib(const char* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key)) return std::stol(line.substr(std::string_view(key).size()));
    return 0;
}

// Runs `work` and answers how far the peak resident size rose above the size before it, in bytes.
template <class F> long peak_growth(F&& work)
{
    settle();
    std::ofstream("/proc/self/clear_refs") << "5"; // resets the peak to the current size
    const long before = status_kib("VmRSS:");
    work();
    return (status_kib("VmHWM:") - before) * 1024;
}

struct Device {
    fs::path library;
    std::shared_ptr<cloud_sync::SyncEngine> engine;
};

struct Bench {
    std::string base_url;
    testing_support::TempDir dir;
    std::shared_ptr<auth::AuthClient> client;
    std::shared_ptr<cloud_sync::SyncSender> sender;
    std::shared_ptr<cloud_sync::SyncAuth> sync_auth;
    cloud_sync::LoopClock clock {nullptr, [] { return std::uint8_t {0}; }, [] { return library::now_ms(); }};

    explicit Bench(std::string url)
        : base_url(std::move(url))
    {
        auto vault = std::make_shared<auth::CredentialVault>(std::make_unique<testing_support::FakeSecretBackend>(
            std::make_shared<testing_support::FakeSecretBackend::State>()));
        client = std::make_shared<auth::AuthClient>(
            vault, auth::ServiceAddresses {base_url, base_url + "/auth", "pk-bench", true});
        testing_support::sign_in_as(*client, "u1");
        sender = cloud_sync::make_https_sender(base_url, true);
        sync_auth = cloud_sync::sync_auth_over(client);
    }
    std::string user = "u1";
    Device device(const std::string& name)
    {
        Device d {dir / name, nullptr};
        fs::create_directories(d.library);
        cloud_sync::SyncEngine::Parts parts;
        parts.sender = sender;
        parts.auth = sync_auth;
        parts.settings_source = dir / "settings.json";
        parts.device_id = "dev-" + name;
        parts.host_name = name;
        d.engine = std::make_shared<cloud_sync::SyncEngine>(std::move(parts));
        d.engine->with_state([&](cloud_sync::EngineState& s) { s.bound_user_id = user; });
        d.engine->load_config(d.library, true);
        return d;
    }
    void pass(Device& d)
    {
        cloud_sync::run_iteration(*d.engine, clock);
        const auto failed = d.engine->with_state([](cloud_sync::EngineState& s) { return s.message; });
        if (failed) std::fprintf(stderr, "pass failed: %s\n", failed->c_str());
    }
    std::string curl_auth() const { return "-H 'authorization: Bearer token-" + user + "' "; }
};

} // namespace

int main()
{
    // The fake in a child process: its port comes back through a pipe, and it
    // ends when this process closes the other pipe.
    int port_pipe[2], stop_pipe[2];
    if (::pipe(port_pipe) != 0 || ::pipe(stop_pipe) != 0) return 1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(port_pipe[0]);
        ::close(stop_pipe[1]);
        fakes::FakeService service(std::chrono::hours(2), 100'000);
        service.documents().configure({{"accounts", {{"token-u1", "u1"}, {"token-u2", "u2"}}}});
        const int port = service.port();
        if (::write(port_pipe[1], &port, sizeof port) != sizeof port) std::_Exit(1);
        char byte;
        while (::read(stop_pipe[0], &byte, 1) > 0) { }
        service.stop();
        std::_Exit(0);
    }
    ::close(port_pipe[1]);
    ::close(stop_pipe[0]);
    int port = 0;
    if (::read(port_pipe[0], &port, sizeof port) != sizeof port) return 1;
    Bench bench("http://127.0.0.1:" + std::to_string(port));
    const std::string dir = bench.dir.path().string();

    // 1. Unchanged documents.
    Device many = bench.device("Many");
    for (int i = 0; i < 1000; ++i)
        testing_support::write_file(many.library / ("doc-" + std::to_string(1000 + i) + ".mdann"), random_bytes(65536));
    bench.pass(many);
    // Same size and time, other bytes: a pass that read a document would upload it.
    for (const auto& entry : fs::directory_iterator(many.library)) {
        if (entry.path().extension() != ".mdann") continue;
        const auto time = fs::last_write_time(entry.path());
        testing_support::write_file(entry.path(), random_bytes(65536));
        fs::last_write_time(entry.path(), time);
    }
    const auto snapshot = cloud_sync::request_context(many.engine->transport()).value();
    const auto usage_before = cloud_sync::fetch_usage(many.engine->transport(), snapshot).value();
    std::vector<double> passes, hashes;
    for (int run = 0; run < 5; ++run) {
        const auto start = Clock::now();
        bench.pass(many);
        passes.push_back(seconds_since(start));
        hashes.push_back(timed_shell("sha256sum " + many.library.string() + "/*.mdann > /dev/null"));
    }
    const auto usage_after = cloud_sync::fetch_usage(many.engine->transport(), snapshot).value();
    const bool none_read = usage_before == usage_after
        && library::load_bound_index(*many.engine->bound_library()).value().docs.size() == 1000;
    std::printf("unchanged pass over 1,000 x 64 KiB: %.3f s, sha256sum %.3f s, ratio %.2f (goal <= 0.5); "
                "documents read: %s\n",
        median(passes), median(hashes), median(passes) / median(hashes), none_read ? "none" : "SOME");
    goal(median(passes) / median(hashes) <= 0.5 && none_read,
        "sync pass over 1,000 unchanged documents %.2fx sha256sum <= 0.5x, none read", median(passes) / median(hashes));

    // 2. One document of the largest size, both kinds, in an account of its own.
    bench.user = "u2";
    testing_support::sign_in_as(*bench.client, "u2");
    Device up = bench.device("Up"), down = bench.device("Down");
    const std::size_t size = cloud_sync::kMaxDocumentBytes;
    std::string text;
    text.reserve(size);
    const std::string line = "A line of a long Korvel document, written again and again for the benchmark.\n";
    while (text.size() + line.size() <= size)
        text += line;
    text.resize(size, '.');
    // Each kind in several rounds, every round with bytes of its own so that
    // it goes out again (under the edit lock after the first), the client and
    // the floor taking turns at going first: the fake's own time for a body of
    // this size varies by a third from one exchange to the next.
    constexpr int kRounds = 3;
    int n = 0;
    for (const auto& [kind, first] : {std::pair<std::string, std::string> {"compressible", text},
             std::pair<std::string, std::string> {"random", random_bytes(size)}}) {
        const bool packs = kind == "compressible";
        const std::string name = "big-" + std::to_string(++n) + ".mdann";
        const std::string id = "floor-" + std::to_string(n);
        const auto floor_snapshot = cloud_sync::request_context(up.engine->transport()).value();
        cloud_sync::create_document(up.engine->transport(), floor_snapshot, id, "floor.mdann", "dev-floor").value();
        const std::string file = dir + "/" + name;
        const std::string sent = packs ? file + ".gz" : file;
        const std::string url = bench.base_url + "/v1/documents/" + id + "/content";
        std::vector<double> pushes, push_floors, downloads, download_floors;
        long push_memory = 0, download_memory = 0;
        bool same = true;
        for (int round = 0; round < kRounds; ++round) {
            std::string bytes = first;
            const std::string mark = "round " + std::to_string(round) + "\n";
            bytes.replace(0, mark.size(), mark);
            auto ours = [&] {
                testing_support::write_file(up.library / name, bytes);
                push_memory = std::max(push_memory, peak_growth([&] {
                    const auto start = Clock::now();
                    bench.pass(up);
                    pushes.push_back(seconds_since(start));
                }));
                download_memory = std::max(download_memory, peak_growth([&] {
                    const auto start = Clock::now();
                    bench.pass(down);
                    downloads.push_back(seconds_since(start));
                }));
                same = same && testing_support::read_file(down.library / name) == bytes;
            };
            // The floor: the same bytes through the tools, against the same endpoint.
            auto floor = [&] {
                testing_support::write_file(file, bytes);
                push_floors.push_back(
                    timed_shell(std::string("set -e; ") + (packs ? "gzip -6 -c " + file + " > " + sent + "; " : "")
                        + "hash=$(sha256sum " + sent + " | cut -d' ' -f1); curl -sf -o /dev/null -X POST "
                        + bench.curl_auth() + "-H 'content-type: application/octet-stream' -H 'x-korvel-base-revision: "
                        + std::to_string(round) + "' -H \"x-korvel-content-hash: $hash\" "
                        + "-H 'x-korvel-content-encoding: " + (packs ? "gzip" : "identity")
                        + "' -H 'x-korvel-device-id: dev-floor' " + "--data-binary @" + sent + " " + url));
                download_floors.push_back(timed_shell(std::string("set -e; curl -sf ") + bench.curl_auth() + "-o "
                    + sent + ".in " + url + "; "
                    + (packs ? "gunzip -c " + sent + ".in > " + file + ".out; sha256sum " + file + ".out"
                             : "sha256sum " + sent + ".in")
                    + " > /dev/null"));
            };
            if (round % 2 == 0) {
                ours();
                floor();
            } else {
                floor();
                ours();
            }
        }
        auto rounds = [](const std::vector<double>& times, const std::vector<double>& floors) {
            std::string text;
            for (std::size_t i = 0; i < times.size(); ++i) {
                char one[32];
                std::snprintf(one, sizeof one, "%s%.2f", i ? " " : "", times[i] / floors[i]);
                text += one;
            }
            return text;
        };
        std::printf("%s 50 MiB push: median %.3f s, floor %.3f s, ratio %.2f (goal <= 1.5; rounds %s); "
                    "peak growth %.2f x size (goal <= 5)\n",
            kind.c_str(), median(pushes), median(push_floors), median(pushes) / median(push_floors),
            rounds(pushes, push_floors).c_str(), double(push_memory) / double(size));
        std::printf("%s 50 MiB download: median %.3f s, floor %.3f s, ratio %.2f (goal <= 1.5; rounds %s); "
                    "peak growth %.2f x size (goal <= 5); bytes equal: %s\n",
            kind.c_str(), median(downloads), median(download_floors), median(downloads) / median(download_floors),
            rounds(downloads, download_floors).c_str(), double(download_memory) / double(size), same ? "yes" : "NO");
        goal(median(pushes) / median(push_floors) <= 1.5, "%s 50 MiB push %.2fx the floor <= 1.5x", kind.c_str(),
            median(pushes) / median(push_floors));
        goal(median(downloads) / median(download_floors) <= 1.5 && same,
            "%s 50 MiB download %.2fx the floor <= 1.5x, bytes equal", kind.c_str(),
            median(downloads) / median(download_floors));
        goal(double(std::max(push_memory, download_memory)) / double(size) <= 5,
            "%s 50 MiB peak memory growth %.2fx the size <= 5x", kind.c_str(),
            double(std::max(push_memory, download_memory)) / double(size));
        fs::remove(up.library / name);
        bench.pass(up);
        bench.pass(down);
    }

    // One byte more is too large and does not sync.
    testing_support::write_file(up.library / "over.mdann", std::string(size + 1, 'x'));
    bench.pass(up);
    const bool refused = up.engine->with_state([](cloud_sync::EngineState& s) {
        auto found = s.docs.find("over.mdann");
        return found != s.docs.end() && found->second.state == cloud_sync::DocSyncState::tooLarge;
    });
    std::printf("52,428,801 bytes: %s\n", refused ? "tooLarge, not synced" : "NOT REFUSED");
    goal(refused, "a document one byte over 50 MiB is refused, not synced");
    report_goals();

    ::close(stop_pipe[1]);
    ::waitpid(child, nullptr, 0);
    return 0;
}
