// write_granted of a 64 MiB document and read_granted of it, through the
// command table, beside `cp` plus `sha256sum` of the same bytes.
// Goal: each command at most 1.5 times that floor.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "files/files.h"
#include "lib/setup.h"
#include "settings_fixtures.h"
#include "tests_support.h"

namespace {
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Sorts its own copy, so the caller's samples keep their order. It needs at least one value; with
// the five rounds below it answers index 2, the middle sample.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}
} // namespace

int main()
{
    testing_support::TempDir dir;
    testing_support::FakeApp app;
    app.data_dir = dir / "data";
    if (!lib::setup(app)) return 1;
    const auto table = lib::build_command_table();

    std::string text;
    text.reserve(files::kMaxFileBytes);
    const std::string line = "A line of a long Korvel document, written again and again for the benchmark.\n";
    // Whole lines go in while one still fits, then dots fill the remainder, so the document is
    // exactly kMaxFileBytes long.
    while (text.size() + line.size() <= files::kMaxFileBytes)
        text += line;
    text.resize(files::kMaxFileBytes, '.');
    testing_support::write_file(dir / "source.md", text);

    // The dialog's answer has to be queued before pick_document is called, since that call is what
    // uses it up.
    app.dialogs.push({{"path", (dir / "bench.mdann").string()}});
    auto picked = app.call(table, "pick_document", lib::Json {{"kind", "mdann"}, {"defaultName", nullptr}});
    if (!picked.outcome) return 1;
    const lib::Json grant = lib::Json::parse(*picked.outcome);

    std::vector<double> floor, writes, reads, read_bodies;
    // Null for the first write, when bench.mdann does not exist yet; each later round passes what
    // the previous write answered.
    lib::Json expected = nullptr;
    // Joined with && so that the one exit status checked below covers both tools.
    const std::string copy = "cp '" + (dir / "source.md").string() + "' '" + (dir / "copy.md").string()
        + "' && sha256sum '" + (dir / "copy.md").string() + "' > /dev/null";
    for (int round = 0; round < 5; ++round) {
        auto start = Clock::now();
        if (std::system(copy.c_str()) != 0) return 1;
        floor.push_back(seconds_since(start));

        // Built before the clock starts, so that copying the whole text into the JSON arguments is
        // not counted as writing.
        lib::Json args = {{"grantId", grant["id"]}, {"contents", text}, {"binary", false}, {"expected", expected}};
        start = Clock::now();
        auto written = app.call(table, "write_granted", std::move(args));
        writes.push_back(seconds_since(start));
        if (!written.outcome) return 1;
        expected = lib::Json::parse(*written.outcome);

        start = Clock::now();
        auto read = app.call(table, "read_granted", lib::Json {{"grantId", grant["id"]}, {"binary", false}});
        reads.push_back(seconds_since(start));
        if (!read.outcome) return 1;

        // The file work alone, without the answer's JSON text.
        auto grants = app.state().get<files::FileGrants>();
        start = Clock::now();
        if (!files::read_granted_blocking(*grants, grant["id"].get<std::string>(), false)) return 1;
        read_bodies.push_back(seconds_since(start));
    }
    // The divisor of every ratio below: a floor of 0.200 s and a write of 0.250 s print 1.25x. The
    // goal is not tested here; exit status 1 means a step failed, not that a ratio was too high.
    const double base = median(floor);
    std::printf("cp + sha256sum:  %.3f s\n", base);
    std::printf("write_granted:   %.3f s (%.2fx)\n", median(writes), median(writes) / base);
    std::printf("read_granted:    %.3f s (%.2fx)\n", median(reads), median(reads) / base);
    std::printf("  its file work: %.3f s (%.2fx)\n", median(read_bodies), median(read_bodies) / base);
    return 0;
}
