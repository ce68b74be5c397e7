/*
 * Exercises the store that keeps the two screening model files, the download that fills it, and
 * the commands that expose it. A store is given pins, meaning the name, size and SHA-256 of each
 * file, and counts a file as present only when its bytes match them. Downloads and removals claim
 * the store, so one refuses the other until the claim is released. Download tests script a local
 * fake hub, run the download to its end, and then look at the answer, the progress events, the
 * requests made and the files left in the folder.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <sys/stat.h>
#include <thread>
#include <variant>

#include "fake_service.h"
#include "fs_faults.h"
#include "lib/setup.h"
#include "platform/sha256.h"
#include "privacy_model/privacy_model.h"
#include "settings_fixtures.h"
#include "tests_support.h"

namespace privacy_model_test {

namespace fs = std::filesystem;
using lib::ErrorKind;
using privacy_model::ModelPins;
using privacy_model::PrivacyModelProgress;
using privacy_model::PrivacyModelStore;
using std::chrono::milliseconds;
using testing_support::read_bytes;
using testing_support::write_bytes;

// The expected status text below spells this revision out again, so the two have to change
// together.
constexpr const char* kRevision = "c460d3b8fedc898fed4e6f4b879cb67ad4fb04f9";

// Builds repeatable bytes that differ by seed. Since i * 131 repeats its low byte every 256
// positions, i >> 8 is added to tell the blocks apart: with seed 1, position 0 holds 7 and
// position 256 holds 8. A read at an offset wrong by 256 would otherwise look right.
std::string pattern(std::size_t size, unsigned seed)
{
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xff);
    return out;
}

// Takes size and digest from the given bytes, so exactly these contents pass verification. The
// first string of each entry is the name on disk and in reads, the second the path asked of the
// hub. Tests rely on the model being entry 0 and the tokenizer entry 1.
ModelPins pins_for(const std::string& model, const std::string& tokenizer)
{
    return {"korvel-test/tiny-pii", kRevision,
        {{"model", "onnx/model_quantized.onnx", platform::sha256_hex(model), model.size()},
            {"tokenizer", "tokenizer.json", platform::sha256_hex(tokenizer), tokenizer.size()}}};
}

// The order of members matters: the store's initializer uses folder, model and tokenizer, and
// folder uses dir. Building the store does not create the folder.
struct ModelStoreFixture : ::testing::Test {
    testing_support::TempDir dir;
    std::string model = pattern(3000, 1);
    std::string tokenizer = pattern(1700, 2);
    fs::path folder = dir / "privacy-model";
    PrivacyModelStore store {folder, pins_for(model, tokenizer)};

    // Writes past the store, which therefore has not verified these bytes and must do so at its
    // next status or read.
    void place(const std::string& name, const std::string& bytes)
    {
        fs::create_directories(folder);
        write_bytes(folder / name, bytes);
    }
    // Not a passive look: asking for the status verifies the files and deletes those that fail, so
    // a call can change what the folder holds. The answers come in pin order, the model first.
    std::vector<bool> present()
    {
        auto status = store.status();
        EXPECT_TRUE(status) << status.error().message;
        std::vector<bool> out;
        for (const auto& file : status->files)
            out.push_back(file.present);
        return out;
    }
};

void expect_error(const lib::AppError& error, ErrorKind code, std::string_view message)
{
    EXPECT_EQ(error.code, code) << error.message;
    EXPECT_EQ(error.message, message);
}

TEST_F(ModelStoreFixture, WithoutAFolderNothingIsPresentAndRemovalAnswersTheSameStatus)
{
    auto status = store.status();
    ASSERT_TRUE(status);
    // The total is the sum of the pinned sizes, 3000 + 1700, and doesn't depend on what is on
    // disk.
    const auto expected = privacy_model::Json::parse(R"({"ready":false,"downloading":false,
        "repository":"korvel-test/tiny-pii","revision":"c460d3b8fedc898fed4e6f4b879cb67ad4fb04f9","totalBytes":4700,
        "files":[{"name":"model","size":3000,"sha256":")"
        + platform::sha256_hex(model) + R"(","present":false},{"name":"tokenizer","size":1700,"sha256":")"
        + platform::sha256_hex(tokenizer) + R"(","present":false}]})");
    EXPECT_EQ(status->to_json().dump(), expected.dump());
    auto removed = store.remove();
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->to_json(), status->to_json());
    // Neither asking for the status nor removing may create the folder as a side effect.
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(ModelStoreFixture, StatusDeletesBadFilesAndLeavesAFolderOfThatName)
{
    std::string flipped = model;
    // One flipped bit leaves the size at 3000, so only the digest can tell. The other bad file is
    // one byte short.
    flipped[1234] ^= 0x01;
    for (const auto& bad : {model.substr(1), flipped}) {
        place("model", bad);
        place("tokenizer", tokenizer);
        // The bad model must not drag the good tokenizer down with it.
        EXPECT_EQ(present(), (std::vector<bool> {false, true}));
        EXPECT_FALSE(fs::exists(folder / "model"));
    }
    // A folder can't be a model file, so it counts as absent, but it may hold something else and
    // is left alone. The removal below succeeds around it and still deletes the tokenizer.
    fs::create_directories(folder / "model");
    EXPECT_EQ(present(), (std::vector<bool> {false, true}));
    EXPECT_TRUE(fs::is_directory(folder / "model"));
    ASSERT_TRUE(store.remove());
    EXPECT_TRUE(fs::is_directory(folder / "model"));
    EXPECT_FALSE(fs::exists(folder / "tokenizer"));
}

TEST_F(ModelStoreFixture, AVerifiedFileIsTrustedByItsSizeAndTimeUntilARemoval)
{
    place("model", model);
    place("tokenizer", tokenizer);
    ASSERT_EQ(present(), (std::vector<bool> {true, true}));
    // Changed in place without a new size or time: the cache still vouches for it.
    const auto time = fs::last_write_time(folder / "model");
    // The change keeps the size, and putting the old time back hides the write as well. Without
    // that, the new time would make the store hash the file again and find it bad.
    std::string changed = model;
    changed[0] ^= 0x10;
    write_bytes(folder / "model", changed);
    fs::last_write_time(folder / "model", time);
    EXPECT_EQ(present(), (std::vector<bool> {true, true}));

    // A removal must forget what was verified. The same changed bytes return with the same size
    // and time as before, and this time they are hashed, fail and are deleted. The tokenizer is
    // gone through the removal itself.
    ASSERT_TRUE(store.remove());
    place("model", changed);
    fs::last_write_time(folder / "model", time);
    EXPECT_EQ(present(), (std::vector<bool> {false, false}));
    EXPECT_FALSE(fs::exists(folder / "model"));
}

TEST_F(ModelStoreFixture, ReadsAreCheckedInOrderBeforeTheFileIsLookedAt)
{
    // The real model's size, with no file on disk: the range checks come first.
    ModelPins big = store.pins();
    big.files[0].size = 278294552;
    PrivacyModelStore missing(folder, big);
    struct Case {
        std::string name;
        std::uint64_t offset, length;
        ErrorKind code;
        std::string message;
    };
    // The cases below follow the order of the checks: the name, then the length, then the range,
    // and last the file. A request wrong in two ways shows which check wins, as "Model" with
    // length 0 is answered as an unknown name.
    const std::string not_downloaded = "The privacy model is not downloaded, or failed verification.";
    const std::string bounds = "A privacy model read must ask for between 1 and 8388608 bytes";
    const std::string past = "A privacy model read reached past the end of the file";
    // Offset 276,824,064 is 33 reads of 8 MiB, and 1,470,488 more bytes end exactly at the pinned
    // size, so that range is allowed and only the file is missing. One byte more is past the end.
    // In the case near the top of 64 bits, offset plus length would wrap around to 89, so a plain
    // sum would let it through.
    const std::vector<Case> cases = {
        {"Model", 0, 0, ErrorKind::notFound, "No privacy model file is called Model"},
        {"model.part", 0, 1, ErrorKind::notFound, "No privacy model file is called model.part"},
        {"onnx/model_quantized.onnx", 0, 1, ErrorKind::notFound,
            "No privacy model file is called onnx/model_quantized.onnx"},
        {"model", 0, 0, ErrorKind::blocked, bounds},
        {"model", 0, 8388609, ErrorKind::blocked, bounds},
        {"model", 276824064, 1470488, ErrorKind::notFound, not_downloaded},
        {"model", 276824064, 1470489, ErrorKind::blocked, past},
        {"model", 18446744073709551615ull - 10, 100, ErrorKind::blocked, past},
        {"model", 0, 8388608, ErrorKind::notFound, not_downloaded},
    };
    for (const auto& c : cases) {
        auto read = missing.read_range(c.name, c.offset, c.length);
        ASSERT_FALSE(read) << c.name << " " << c.offset << " " << c.length;
        expect_error(read.error(), c.code, c.message);
    }
}

TEST_F(ModelStoreFixture, ReadsServeExactRangesOfVerifiedFiles)
{
    // Larger than one read, so the 8 MiB bound is reachable.
    const std::string large = pattern(8388608 + 5000, 3);
    PrivacyModelStore big(folder, pins_for(large, tokenizer));
    place("model", large);
    // Exactly the largest length allowed, and still less than the file, which has 5000 bytes more.
    auto whole = big.read_range("model", 0, 8388608);
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_EQ(std::string(whole->begin(), whole->end()), large.substr(0, 8388608));
    auto last = big.read_range("model", large.size() - 7, 7);
    ASSERT_TRUE(last);
    EXPECT_EQ(std::string(last->begin(), last->end()), large.substr(large.size() - 7));
    // Starts at the same place as the read before but asks for one byte beyond the end. The read
    // is refused whole, not shortened to the seven bytes there are.
    auto beyond = big.read_range("model", large.size() - 7, 8);
    ASSERT_FALSE(beyond);
    expect_error(beyond.error(), ErrorKind::blocked, "A privacy model read reached past the end of the file");
    // A tokenizer that is not there is reported as such.
    auto absent = big.read_range("tokenizer", 0, 1);
    ASSERT_FALSE(absent);
    expect_error(absent.error(), ErrorKind::notFound, "The privacy model is not downloaded, or failed verification.");
}

// The hook runs inside the outer removal, just before the model is unlinked, and calls the store
// again on the same thread. Both calls must come back with a conflict, so the store can't hold a
// lock they need while it deletes files.
TEST_F(ModelStoreFixture, WhileARemovalRunsADownloadOrASecondRemovalIsToldSo)
{
    place("model", model);
    // Optional so that the test can tell a hook that did not run from one that was refused.
    std::optional<lib::Result<std::shared_ptr<runtime::Notify>>> claimed;
    std::optional<lib::Result<privacy_model::PrivacyModelStatus>> removed;
    fs_faults::before_unlink((folder / "model").string(), [&] {
        claimed = store.claim_download();
        removed = store.remove();
    });
    auto removal = store.remove();
    // The hook refers to locals of this test and must not outlive them.
    fs_faults::reset();
    ASSERT_TRUE(removal) << removal.error().message;
    ASSERT_TRUE(claimed && removed);
    ASSERT_FALSE(*claimed);
    expect_error(claimed->error(), ErrorKind::conflict,
        "The privacy model is being removed. Download it again once the removal has finished.");
    ASSERT_FALSE(*removed);
    expect_error(removed->error(), ErrorKind::conflict, "The privacy model is already being removed.");
    EXPECT_FALSE(fs::exists(folder / "model"));
    // The finished removal has to give up its claim, or no download could start again.
    EXPECT_TRUE(store.claim_download());
}

TEST_F(ModelStoreFixture, OneDownloadAtATimeAndNoRemovalWhileItRuns)
{
    // With no download running there is nothing to signal, and the answer says so.
    EXPECT_FALSE(store.cancel_download());
    // Claims the store as a download would, without any network, so that the state in between can
    // be looked at. The claim lasts until release_download.
    auto token = store.claim_download();
    ASSERT_TRUE(token);
    // Gives the refused removal below something it could wrongly delete.
    place("model", model);
    auto second = store.claim_download();
    ASSERT_FALSE(second);
    expect_error(second.error(), ErrorKind::conflict, "The privacy model is already being downloaded.");
    auto removal = store.remove();
    ASSERT_FALSE(removal);
    expect_error(removal.error(), ErrorKind::conflict, "Cancel the running download before removing the model.");
    EXPECT_TRUE(fs::exists(folder / "model"));
    auto status = store.status();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->downloading);
    EXPECT_FALSE(status->ready);
    // The signal waits for the download's next wait.
    EXPECT_TRUE(store.cancel_download());
    // A wait of zero length succeeds only if the signal was kept, since nobody was waiting when it
    // was sent.
    EXPECT_TRUE((*token)->wait_for(milliseconds(0)));
    store.release_download();
    // Once released, the store takes no more signals and no longer reports a download.
    EXPECT_FALSE(store.cancel_download());
    EXPECT_FALSE(store.status()->downloading);
}

TEST(PrivacyModelPins, OnlyTheTwoPinnedEntriesOrTheUnpinnedFormAreAccepted)
{
    const std::string digest(64, 'a');
    // Builds a table from the parts under test. The second entry's name is fixed, so a first name
    // of "tokenizer" yields two tokenizers and no model.
    auto text = [&](std::string repository, std::string first, std::string model_digest, std::string tokenizer_digest) {
        return R"({"repository":")" + repository + R"(","revision":")" + kRevision + R"(","labels":[],"notices":[],
            "files":[{"name":")"
            + first + R"(","hubPath":"onnx/model_quantized.onnx","size":10,"sha256":")" + model_digest
            + R"("},{"name":"tokenizer","hubPath":"tokenizer.json","size":5,"sha256":")" + tokenizer_digest + R"("}]})";
    };
    EXPECT_TRUE(privacy_model::parse_pins(text("owner/name", "model", digest, digest)));
    auto unpinned = privacy_model::parse_pins(text("", "model", "", ""));
    ASSERT_TRUE(unpinned);
    EXPECT_FALSE(unpinned->pinned());
    EXPECT_FALSE(privacy_model::parse_pins(text("owner/name", "tokenizer", digest, digest)));
    // Digests must be in lower case. The right length alone is not enough.
    EXPECT_FALSE(privacy_model::parse_pins(text("owner/name", "model", std::string(64, 'A'), digest)));
    EXPECT_FALSE(privacy_model::parse_pins(text("owner/name", "model", digest, "")));
    EXPECT_FALSE(privacy_model::parse_pins(text("", "model", digest, digest)));
    // The build's own table is the unpinned one until a release is entered.
    EXPECT_FALSE(privacy_model::shipped_pins().pinned());
    // Sizes are filled in even while the table is unpinned, so a total can be shown.
    EXPECT_EQ(privacy_model::shipped_pins().total_bytes(), 295392825u);
}

TEST(PrivacyModelUnpinned, NothingCountsAsPresentAndNothingOnDiskIsTouched)
{
    testing_support::TempDir dir;
    PrivacyModelStore store(dir / "privacy-model", privacy_model::shipped_pins());
    fs::create_directories(dir / "privacy-model");
    // With a pinned store a file of the wrong bytes would be deleted by the status call. Here
    // there is nothing to judge it by, so it has to stay.
    write_bytes(dir / "privacy-model" / "model", "anything");
    auto status = store.status();
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->ready);
    EXPECT_TRUE(fs::exists(dir / "privacy-model" / "model"));

    runtime::TaskPool blocking(1);
    std::vector<PrivacyModelProgress> events;
    // The address needs no server behind it: the refusal is notConfigured rather than the http
    // error of a failed connection, and no progress is reported.
    auto answer = privacy_model::download(store, blocking, {"http://127.0.0.1:9", true, "Korvel/0.1.6"},
        [&](const PrivacyModelProgress& event) { events.push_back(event); });
    ASSERT_FALSE(answer);
    expect_error(answer.error(), ErrorKind::notConfigured,
        "This version of Korvel names no verified screening model, so it can't be downloaded.");
    EXPECT_TRUE(events.empty());
}

// ---- the download against the fake hub ----

struct ModelDownloadFixture : ModelStoreFixture {
    // Must come before settings, whose initializer asks the hub for its address.
    fakes::FakeService hub;
    runtime::TaskPool blocking {2};
    // Guards the adding of events only. Tests read the list once run() has returned.
    std::mutex events_mutex;
    std::vector<PrivacyModelProgress> events;
    std::function<void(const PrivacyModelProgress&)> on_event;
    privacy_model::DownloadSettings settings {
        hub.base_url(), true, "Korvel/0.1.6", milliseconds(5000), milliseconds(5000)};

    // Gives for example /korvel-test/tiny-pii/resolve/, the revision, then /tokenizer.json.
    // Pinning the revision in the path keeps the request on one release.
    std::string target(const std::string& hub_path) const
    {
        return std::string("/korvel-test/tiny-pii/resolve/") + kRevision + "/" + hub_path;
    }
    fakes::Reply serve(const std::string& bytes)
    {
        fakes::Reply reply;
        reply.body = bytes;
        reply.content_type = "application/octet-stream";
        return reply;
    }
    void script_model(fakes::Reply reply) { hub.script("GET", target("onnx/model_quantized.onnx"), std::move(reply)); }
    void script_tokenizer(fakes::Reply reply) { hub.script("GET", target("tokenizer.json"), std::move(reply)); }

    // Runs a whole download and blocks until it succeeds or fails. Each event is recorded before
    // on_event sees it.
    lib::Result<privacy_model::PrivacyModelStatus> run()
    {
        return privacy_model::download(store, blocking, settings, [this](const PrivacyModelProgress& event) {
            {
                std::lock_guard lock(events_mutex);
                events.push_back(event);
            }
            // Called after the lock is released, so that a test's callback can take its time or
            // call into the store without holding up the list.
            if (on_event) on_event(event);
        });
    }
    // Lists whatever is there, including a part file left behind. The names are sorted because a
    // folder is read in no particular order, and a missing folder counts as empty.
    std::vector<std::string> files_in_folder() const
    {
        std::vector<std::string> out;
        if (!fs::exists(folder)) return out;
        for (const auto& entry : fs::directory_iterator(folder))
            out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(ModelDownloadFixture, BothFilesArriveVerifiedPrivateAndWithTheirHeader)
{
    script_model(serve(model));
    script_tokenizer(serve(tokenizer));
    auto answer = run();
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_TRUE(answer->ready);
    EXPECT_FALSE(answer->downloading);
    EXPECT_EQ(read_bytes(folder / "model"), model);
    EXPECT_EQ(read_bytes(folder / "tokenizer"), tokenizer);
    // An exact list, so a part file left next to the finished ones would fail here.
    EXPECT_EQ(files_in_folder(), (std::vector<std::string> {"model", "tokenizer"}));
    // Only the owner may enter the folder or read and write the files, modes 0700 and 0600.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(
        fs::status(folder / "model").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    auto log = hub.log();
    // One request for each file, the model first.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].target, target("onnx/model_quantized.onnx"));
    EXPECT_EQ(log[0].header("user-agent"), "Korvel/0.1.6");
    EXPECT_EQ(log[0].header("authorization"), "");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().file, "tokenizer");
    EXPECT_EQ(events.back().received, events.back().total);

    // Placed files are not fetched again: one event each, and no request.
    events.clear();
    // The second run works from the files already in place, yet still reports each as complete so
    // that a progress display reaches its end.
    auto again = run();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->ready);
    EXPECT_EQ(hub.log().size(), 2u);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].to_json().dump(), R"({"file":"model","index":0,"count":2,"received":3000,"total":3000})");
    EXPECT_EQ(events[1].to_json().dump(), R"({"file":"tokenizer","index":1,"count":2,"received":1700,"total":1700})");
}

TEST_F(ModelDownloadFixture, OnlyTheMissingFileIsFetched)
{
    place("model", model);
    script_tokenizer(serve(tokenizer));
    auto answer = run();
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_TRUE(answer->ready);
    ASSERT_EQ(hub.log().size(), 1u);
    EXPECT_EQ(hub.log()[0].target, target("tokenizer.json"));
    // The file already there is reported first, at its full size, before the tokenizer's own
    // events.
    EXPECT_EQ(events[0].to_json().dump(), R"({"file":"model","index":0,"count":2,"received":3000,"total":3000})");
}

TEST_F(ModelDownloadFixture, FaultyAnswersKeepNothingOfTheFile)
{
    struct Case {
        std::string what;
        fakes::Reply reply;
        ErrorKind code;
        std::string message;
    };
    // Starts from a correct answer and changes one thing, so each case can fail for its own reason
    // only.
    auto with = [&](auto change) {
        fakes::Reply reply = serve(model);
        change(reply);
        return reply;
    };
    // The cases cover three stages: the status line, the size declared in the head, and the body.
    // Their messages differ, so a check that ran too late or not at all would show as a wrong
    // message.
    const std::vector<Case> cases = {
        {"404", with([](auto& r) {
             r.status = 404;
             r.body = "gone";
         }),
            ErrorKind::http, "The model download failed (404 Not Found)."},
        {"409", with([](auto& r) { r.status = 409; }), ErrorKind::http, "The model download failed (409 Conflict)."},
        {"505", with([](auto& r) { r.status = 505; }), ErrorKind::http,
            "The model download failed (505 HTTP Version Not Supported)."},
        {"418", with([](auto& r) { r.status = 418; }), ErrorKind::http,
            "The model download failed (418 <unknown status code>)."},
        {"declared size", with([](auto& r) { r.declared_length = 2999; }), ErrorKind::parse,
            "The server offered a model file of a different size than the pinned release; nothing was downloaded."},
        {"a byte more", with([](auto& r) {
             // A chunked body declares no length, so the extra byte can't be seen in the head and
             // has to be caught while the pieces are counted.
             r.chunked = true;
             r.size_change = 1;
         }),
            ErrorKind::parse, "The server sent more bytes than the pinned model file holds; nothing was kept."},
        {"a byte less", with([](auto& r) {
             // Again without a declared length: the body ends properly at 2999 bytes, and only the
             // pinned size shows that one is missing.
             r.chunked = true;
             r.size_change = -1;
         }),
            ErrorKind::parse, "The model download ended early; the incomplete file was discarded."},
        {"a flipped byte", with([](auto& r) { r.flip_at = 1500; }), ErrorKind::parse,
            "The downloaded model failed verification against its pinned hash and was discarded."},
    };
    for (const auto& c : cases) {
        // A stale part file from an earlier run goes too.
        place("model.part", "stale");
        // The store is reused by all cases, so each one also shows that the failure before it left
        // no claim behind.
        script_model(c.reply);
        auto answer = run();
        ASSERT_FALSE(answer) << c.what;
        expect_error(answer.error(), c.code, c.message);
        EXPECT_EQ(files_in_folder(), std::vector<std::string>()) << c.what;
        EXPECT_FALSE(store.status()->downloading) << c.what;
    }
    // The model comes first, and its failure ends the whole run before the tokenizer is asked for.
    EXPECT_EQ(hub.count("GET", target("tokenizer.json")), 0u);
}

TEST_F(ModelDownloadFixture, ABodyCutShortOfItsDeclaredLengthIsAnInterruption)
{
    auto cut = serve(model.substr(0, 2000));
    // The declared length equals the pinned size, so the head is accepted. The body then stops at
    // 2000 bytes, which is a broken transfer with code http, unlike a chunked body that ends
    // properly but too soon, which is a parse error.
    cut.declared_length = 3000;
    script_model(cut);
    auto answer = run();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, ErrorKind::http);
    EXPECT_TRUE(answer.error().message.starts_with("The model download was interrupted: ")) << answer.error().message;
    EXPECT_EQ(files_in_folder(), std::vector<std::string>());
}

TEST_F(ModelDownloadFixture, DeadlinesCoverTheHeadAndEachWaitForAPieceButNotTheWhole)
{
    // Wide margins: a busy machine must not turn a steady body into a stall.
    settings.head_timeout = milliseconds(1000);
    settings.idle_timeout = milliseconds(1000);
    auto late = serve(model);
    // Four times the deadline, and nothing is sent before it, so the wait for the head runs out.
    late.delay = milliseconds(4000);
    script_model(late);
    auto no_head = run();
    ASSERT_FALSE(no_head);
    expect_error(no_head.error(), ErrorKind::timeout, "The model server did not answer in time.");

    auto stalled = serve(model);
    // Here the head arrives in time and only the body hangs, which must run into the other
    // deadline and give the other message.
    stalled.body_stall = milliseconds(4000);
    script_model(stalled);
    auto no_piece = run();
    ASSERT_FALSE(no_piece);
    expect_error(no_piece.error(), ErrorKind::timeout, "The model download stalled.");
    EXPECT_EQ(files_in_folder(), std::vector<std::string>());

    // Slow but steady, taking longer than either deadline in all.
    for (auto* reply : {&late, &stalled}) {
        *reply = serve(reply == &late ? model : tokenizer);
        // The model's 3000 bytes make 12 pieces with 11 pauses of 150 ms between them, about 1.65
        // s in all. Each pause is far below the 1000 ms deadline, so a limit on the whole transfer
        // would be the only thing to stop it.
        reply->piece_bytes = 250;
        reply->piece_delay = milliseconds(150);
    }
    script_model(late);
    script_tokenizer(stalled);
    auto slow = run();
    ASSERT_TRUE(slow) << slow.error().message;
    EXPECT_TRUE(slow->ready);
}

TEST_F(ModelDownloadFixture, ACancelEndsTheDownloadAtItsNextWait)
{
    // Waiting for a piece: the signal ends it at once.
    auto stalled = serve(model);
    // Longer than the idle deadline of 5 s, so a signal that got lost would end in a timeout error
    // instead of a cancelled one.
    stalled.body_stall = milliseconds(20000);
    script_model(stalled);
    std::thread canceller([this] {
        // A cancel sent before the store is claimed would find nothing to cancel. Once the hub has
        // seen the request, the download is sure to be running.
        while (hub.count("GET", target("onnx/model_quantized.onnx")) == 0)
            std::this_thread::sleep_for(milliseconds(5));
        EXPECT_TRUE(store.cancel_download());
    });
    const auto started = std::chrono::steady_clock::now();
    auto answer = run();
    // Joined before the first ASSERT, which may leave the function: destroying a thread that is
    // still joinable ends the program.
    canceller.join();
    ASSERT_FALSE(answer);
    expect_error(answer.error(), ErrorKind::cancelled, "The model download was cancelled.");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    auto status = store.status();
    EXPECT_FALSE(status->downloading);
    EXPECT_FALSE(status->files[0].present);
    // The cancelled download has released its claim, so there is nothing left to signal.
    EXPECT_FALSE(store.cancel_download());
    EXPECT_EQ(files_in_folder(), std::vector<std::string>());

    // Sent while a piece is handled: kept, and taken at the next wait.
    auto slow = serve(model);
    slow.piece_bytes = 500;
    slow.piece_delay = milliseconds(50);
    script_model(slow);
    // Signals from inside the progress callback, when the download is not waiting. With six pieces
    // of 500 bytes there are further waits at which the kept signal can take effect.
    on_event = [this](const PrivacyModelProgress&) { store.cancel_download(); };
    auto mid = run();
    ASSERT_FALSE(mid);
    EXPECT_EQ(mid.error().code, ErrorKind::cancelled) << mid.error().message;
    EXPECT_EQ(files_in_folder(), std::vector<std::string>());

    // After the last piece of the last file there is no wait left to end.
    events.clear();
    script_model(serve(model));
    script_tokenizer(serve(tokenizer));
    on_event = [this](const PrivacyModelProgress& event) {
        // The event for the last byte still falls within the running download, so the cancel finds
        // a claim, but it comes too late to undo a complete file and the run ends as ready.
        if (event.file == "tokenizer" && event.received == event.total) store.cancel_download();
    };
    auto finished = run();
    ASSERT_TRUE(finished) << finished.error().message;
    EXPECT_TRUE(finished->ready);
    EXPECT_FALSE(store.cancel_download());
}

TEST_F(ModelDownloadFixture, ASecondDownloadIsRefusedWhileTheFirstGoesOn)
{
    auto slow = serve(model);
    // Ten pieces, 30 ms apart, keep the first download busy long enough for the refused calls
    // below.
    slow.piece_bytes = 300;
    slow.piece_delay = milliseconds(30);
    script_model(slow);
    script_tokenizer(serve(tokenizer));
    // Set on the download's side and read by this thread, hence atomic.
    std::atomic<bool> first_event {false};
    on_event = [&](const PrivacyModelProgress&) { first_event = true; };
    std::optional<lib::Result<privacy_model::PrivacyModelStatus>> first;
    std::thread runner([&] { first = run(); });
    // The first event proves that the first download holds the claim. Without this wait the second
    // one might get there first.
    while (!first_event)
        std::this_thread::sleep_for(milliseconds(2));
    on_event = nullptr;
    // Has a callback of its own, so nothing it reports could mix with the first download's events.
    auto second = privacy_model::download(store, blocking, settings, [](const PrivacyModelProgress&) {});
    ASSERT_FALSE(second);
    expect_error(second.error(), ErrorKind::conflict, "The privacy model is already being downloaded.");
    auto removal = store.remove();
    ASSERT_FALSE(removal);
    EXPECT_EQ(removal.error().code, ErrorKind::conflict);
    // The first download must finish as if the refused download and removal had not been tried.
    runner.join();
    ASSERT_TRUE(*first) << (*first).error().message;
    EXPECT_TRUE((*first)->ready);
}

TEST_F(ModelDownloadFixture, ProgressFollowsWholePercentagesOfEachFile)
{
    // 3000 bytes in pieces of 7 make 429 pieces of about 0.23 percent each, far more than the
    // events allowed below.
    auto fine = serve(model);
    fine.piece_bytes = 7; // each piece moves the percentage by less than one
    fine.piece_delay = milliseconds(1);
    fine.chunked = true;
    script_model(fine);
    script_tokenizer(serve(tokenizer));
    ASSERT_TRUE(run());
    std::vector<std::uint64_t> percents;
    for (const auto& event : events)
        if (event.file == "model") percents.push_back(event.received * 100 / event.total);
    ASSERT_FALSE(percents.empty());
    // Whole percentages run from 0 to 100, so there are at most 101 different ones.
    EXPECT_LE(percents.size(), 101u);
    // Strictly rising, so no percentage is reported twice and none goes backwards.
    for (std::size_t i = 1; i < percents.size(); ++i)
        EXPECT_LT(percents[i - 1], percents[i]) << i;
    EXPECT_EQ(percents.back(), 100u);
    // The first piece reports, even below one percent.
    EXPECT_EQ(events.front().file, "model");
    // 30 bytes are one percent of 3000.
    EXPECT_LT(events.front().received, 30u);
}

TEST_F(ModelDownloadFixture, RedirectsAreFollowedFiveTimesToReachableAddressesOnly)
{
    // Answers with a redirect and no body. The location may be a bare path, which is resolved
    // against the hub, or a full address.
    auto hop = [](std::string location) {
        fakes::Reply reply;
        reply.status = 302;
        reply.body = "";
        reply.headers = {{"Location", std::move(location)}};
        return reply;
    };
    // The chain is the hub path to /cdn/1 and then on to /cdn/5, five redirects in all, the most
    // that are followed. The request log therefore holds the hub path at index 0 and /cdn/5 at
    // index 5, which must still carry the user agent.
    script_model(hop("/cdn/1"));
    for (int i = 1; i < 5; ++i)
        hub.script("GET", "/cdn/" + std::to_string(i), hop("/cdn/" + std::to_string(i + 1)));
    hub.script("GET", "/cdn/5", serve(model));
    script_tokenizer(serve(tokenizer));
    auto answer = run();
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_TRUE(answer->ready);
    EXPECT_EQ(hub.log()[5].header("user-agent"), "Korvel/0.1.6");

    // With the model in place the next run would not ask for it at all.
    ASSERT_TRUE(store.remove());
    script_model(hop("/cdn/1"));
    // Now /cdn/5 redirects as well. This sixth redirect is not followed, and its 302 is reported
    // like any other failed status.
    for (int i = 1; i <= 5; ++i)
        hub.script("GET", "/cdn/" + std::to_string(i), hop("/cdn/" + std::to_string(i + 1)));
    auto too_many = run();
    ASSERT_FALSE(too_many);
    expect_error(too_many.error(), ErrorKind::http, "The model download failed (302 Found).");

    // The first host can't be resolved, as .invalid is reserved for that, and the second is a
    // local port where no server is expected.
    for (const std::string away :
        {"http://example.invalid/model?token=secret", "http://127.0.0.1:1/model?token=secret"}) {
        script_model(hop(away));
        auto refused = run();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, ErrorKind::http);
        EXPECT_TRUE(refused.error().message.starts_with("The model download could not start: "))
            << refused.error().message;
        // The address of a redirect may carry credentials in its query, so the error text must not
        // repeat it.
        EXPECT_EQ(refused.error().message.find("secret"), std::string::npos) << refused.error().message;
    }
}

TEST_F(ModelDownloadFixture, APartFileIsNeverWrittenThroughALink)
{
    const auto outside = dir / "outside";
    write_bytes(outside, "keep me");
    fs::create_directories(folder);
    // The part file's name is taken by a link that leads out of the folder. Opening it for writing
    // as it stands would overwrite the file outside, so the link itself has to go first.
    fs::create_symlink(outside, folder / "model.part");
    script_model(serve(model));
    script_tokenizer(serve(tokenizer));
    auto answer = run();
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(read_bytes(outside), "keep me");
    EXPECT_EQ(read_bytes(folder / "model"), model);
    // Renaming the link into place would also give the right bytes when read, so the kind of file
    // is checked too.
    EXPECT_FALSE(fs::is_symlink(folder / "model"));
}

TEST_F(ModelStoreFixture, TheCommandsAnswerBytesStatusAndTheirArgumentRefusals)
{
    testing_support::FakeApp app;
    // A second store on the same folder with the same pins. It has verified nothing yet, so the
    // first read has to check the model itself.
    app.state().manage(std::make_shared<PrivacyModelStore>(folder, store.pins()));
    const auto table = lib::build_command_table();
    place("model", model);
    // Sends a command through the real table and waits for its answer. Either callback may settle
    // the promise, and the variant tells which one did: bytes, or an outcome with text or an
    // error. The promise is shared because both callbacks need it.
    auto call = [&](std::string name, lib::Json args) {
        auto promise = std::make_shared<std::promise<std::variant<lib::Outcome, std::vector<std::uint8_t>>>>();
        lib::Call request {std::move(name), std::move(args), [promise](lib::Outcome o) { promise->set_value(o); }};
        request.respond_bytes = [promise](std::vector<std::uint8_t> b) { promise->set_value(std::move(b)); };
        EXPECT_TRUE(lib::invoke_handler(table, app, std::move(request)));
        return promise->get_future().get();
    };
    // File contents must come through the byte callback and not as an outcome, which the variant
    // check makes certain.
    auto bytes = call("privacy_model_read", {{"file", "model"}, {"offset", 10}, {"length", 5}});
    ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(bytes));
    const auto& got = std::get<std::vector<std::uint8_t>>(bytes);
    EXPECT_EQ(std::string(got.begin(), got.end()), model.substr(10, 5));

    // A negative offset, a number given as text, a fraction and a missing field are all turned
    // away while the arguments are read.
    for (const auto& args : {lib::Json {{"file", "model"}, {"offset", -1}, {"length", 5}},
             lib::Json {{"file", "model"}, {"offset", "0"}, {"length", 5}},
             lib::Json {{"file", "model"}, {"offset", 0}, {"length", 1.5}},
             lib::Json {{"file", "model"}, {"offset", 0}}}) {
        auto refused = call("privacy_model_read", args);
        ASSERT_TRUE(std::holds_alternative<lib::Outcome>(refused)) << args.dump();
        const auto& outcome = std::get<lib::Outcome>(refused);
        ASSERT_FALSE(outcome) << args.dump();
        // These refusals are plain text, while errors of the store arrive as an object with a code
        // and a message, as the read of length 0 below shows.
        EXPECT_FALSE(outcome.error().is_object) << args.dump();
        EXPECT_TRUE(outcome.error().payload.starts_with("invalid args `")) << outcome.error().payload;
    }
    auto blocked
        = std::get<lib::Outcome>(call("privacy_model_read", {{"file", "model"}, {"offset", 0}, {"length", 0}}));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().payload,
        R"({"code":"blocked","message":"A privacy model read must ask for between 1 and 8388608 bytes"})");

    auto status = std::get<lib::Outcome>(call("privacy_model_status", lib::Json::object()));
    ASSERT_TRUE(status);
    // Not ready although the model is there, since the tokenizer is missing.
    EXPECT_TRUE(status->starts_with(R"({"ready":false,"downloading":false,"repository":"korvel-test/tiny-pii",)"))
        << *status;
    auto cancel = std::get<lib::Outcome>(call("privacy_model_cancel_download", lib::Json::object()));
    // The text is JSON, so the answer that no download was running is the bare word false.
    EXPECT_EQ(cancel, lib::Outcome("false"));
    auto removed = std::get<lib::Outcome>(call("privacy_model_remove", lib::Json::object()));
    ASSERT_TRUE(removed);
    EXPECT_FALSE(fs::exists(folder / "model"));
}

} // namespace privacy_model_test
