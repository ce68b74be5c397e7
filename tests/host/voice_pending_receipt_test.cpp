/*
 * Checks how a voice receipt is saved, loaded and cleared through the command table, with a real
 * file behind it. The fixture registers a PendingReceiptFile in the app state, and save() and
 * load() call the two commands with JSON. One test follows a receipt through its life; the other
 * feeds in malformed receipts and damaged file contents.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "lib/setup.h"
#include "settings_fixtures.h"
#include "tests_support.h"
#include "voice/pending_receipt.h"

namespace voice_pending_receipt_test {

using lib::Json;

const std::string kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The two commands through the real dispatcher, over a file in a fresh folder.
struct PendingReceiptCommands : ::testing::Test {
    testing_support::TempDir dir;
    std::filesystem::path path = dir / "data" / std::string(voice::kPendingReceiptFileName);
    testing_support::FakeApp app;
    lib::CommandTable table = lib::build_command_table();

    // The commands reach the file object through the app state, so it has to be registered before
    // the first call.
    PendingReceiptCommands() { app.state().manage(std::make_shared<voice::PendingReceiptFile>(path)); }

    Json save(Json receipt)
    {
        return app.call_json(table, "voice_pending_session_save", {{"receipt", std::move(receipt)}});
    }
    Json load() { return app.call_json(table, "voice_pending_session_load", Json::object()); }
};

TEST_F(PendingReceiptCommands, SavesLoadAndClearThroughAFileThatOutlivesTheProcess)
{
    EXPECT_EQ(load(), Json(nullptr));
    const Json receipt {{"sessionId", kSession}, {"refusal", nullptr}};
    EXPECT_EQ(save(receipt), Json(nullptr));
    EXPECT_EQ(load(), receipt);
    const Json refused {
        {"sessionId", kSession}, {"refusal", {{"refusal", "rateLimited"}, {"user", "u"}, {"backend", "b"}}}};
    // This save replaces the first receipt, now with a refusal that has to survive the round trip.
    EXPECT_EQ(save(refused), Json(nullptr));
    // A new process reads what the last one left.
    EXPECT_EQ(voice::PendingReceiptFile(path).load().value(), voice::receipt_from_json(refused).value());
    // Only the owner may read and write the file, which is mode 0600.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(save(nullptr), Json(nullptr));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(load(), Json(nullptr));
    // Clearing succeeds with no file present as well.
    EXPECT_EQ(save(nullptr), Json(nullptr));
}

TEST_F(PendingReceiptCommands, RefusesWhatIsNoReceiptAndReadsADamagedFileAsNone)
{
    // A receipt needs a plain hyphenated UUID, so even the braced form fails. The refusal must be
    // an object with a non-empty user, and its kind cannot be http.
    const std::vector<Json> refused {
        Json {{"sessionId", "not-a-session"}},
        Json {{"sessionId", "{" + kSession + "}"}},
        Json {{"sessionId", kSession}, {"refusal", {{"refusal", "http"}, {"user", "u"}, {"backend", "b"}}}},
        Json {{"sessionId", kSession}, {"refusal", {{"refusal", "blocked"}, {"user", ""}, {"backend", "b"}}}},
        Json {{"sessionId", kSession}, {"refusal", "blocked"}},
        Json::array({kSession}),
    };
    for (const auto& receipt : refused) {
        const auto answer = save(receipt);
        EXPECT_TRUE(answer.contains("rejected")) << receipt.dump();
        EXPECT_FALSE(std::filesystem::exists(path)) << receipt.dump();
    }
    // An output stream creates no folders, and no save has succeeded in this test to do it.
    std::filesystem::create_directories(path.parent_path());
    for (const std::string damaged : {"{\"sessionId\": \"0f8fad5b", "[]", "{\"sessionId\": \"x\"}"}) {
        std::ofstream(path) << damaged;
        EXPECT_EQ(load(), Json(nullptr)) << damaged;
    }
}

} // namespace voice_pending_receipt_test
