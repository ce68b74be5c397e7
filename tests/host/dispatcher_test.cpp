/*
 * Checks the path of a command from its name and JSON arguments to the reply: lookup in a table,
 * decoding, the handler's run, and the text of its answer or error. Most dispatcher tests call
 * small handlers through a fake app and compare the reply's exact text. The answer encoder is held
 * against the JSON library's own output, failures included. Two tests use real threads, for
 * shutdown with work pending and for replies that overtake each other.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "files/files.h"
#include "lib/answer_text.h"
#include "lib/dispatcher.h"
#include "lib/setup.h"
#include "runtime/task_pool.h"
#include "tests_support.h"

namespace dispatcher_test {

using lib::Json;

// The handlers are as small as the tests allow: each either decodes arguments or produces one kind
// of failure. A failed decode ends the handler with its error text, so the order of the decoding
// lines is part of what is tested.
lib::CommandTable sample_table()
{
    lib::CommandTable table;
    table.add("add_custom_word", lib::CommandKind::inline_body, [](lib::Invocation& call) -> lib::CommandResult {
        auto word = KORVEL_TRY(call.args.text("word"));
        return Json(word);
    });
    table.add("remove_recent", lib::CommandKind::async, [](lib::Invocation& call) -> lib::CommandResult {
        auto id = KORVEL_TRY(call.args.optional_text("id"));
        return Json(id ? *id : std::string("absent"));
    });
    table.add("llm_chat_x", lib::CommandKind::sync, [](lib::Invocation& call) -> lib::CommandResult {
        // `messages` is decoded before `runId`; the case with a bad `runId` and no `messages`
        // relies on this order.
        KORVEL_TRY(call.args.required<std::vector<Json>>("messages", lib::decode::list));
        KORVEL_TRY(call.args.optional_text("runId"));
        return Json("ran");
    });
    table.add("failing_cmd", lib::CommandKind::sync, [](lib::Invocation&) -> lib::CommandResult {
        return lib::answer(lib::Result<int>(lib::fail(lib::ErrorKind::revisionConflict, "x")));
    });
    // The handler itself succeeds; the bytes are not valid UTF-8, so the failure comes only when
    // the answer is turned into text.
    table.add("bad_utf8_cmd", lib::CommandKind::sync,
        [](lib::Invocation&) -> lib::CommandResult { return Json(std::string("\xff\xfe")); });
    return table;
}

TEST(Dispatcher, NamesMatchExactly)
{
    testing_support::FakeApp app;
    auto table = sample_table();
    // Near misses: another case, a trailing space, one letter less, one letter more, then an
    // unrelated short name and one of 33 characters.
    for (const std::string& name : std::vector<std::string> {"Add_custom_word", "add_custom_word ", "add_custom_wor",
             "add_custom_words", "short", std::string(33, 'a')})
        EXPECT_FALSE(app.call(table, name, Json::object()).handled) << name;
    // The name is inserted as given, so its trailing space yields two spaces before "not found".
    EXPECT_EQ(lib::not_found_text("add_custom_word "), "Command add_custom_word  not found");
}

TEST(Dispatcher, DecodingTextsAndOrder)
{
    testing_support::FakeApp app;
    auto table = sample_table();
    // Missing `args` stand for a call with a bytes payload, which is not the same as an empty
    // object: the two give different texts.
    struct Case {
        std::string name;
        std::optional<Json> args;
        std::string text;
    } cases[] = {
        {"add_custom_word", Json::object(),
            "invalid args `word` for command `add_custom_word`: command add_custom_word missing required key word"},
        {"add_custom_word", Json {{"word", 5}},
            "invalid args `word` for command `add_custom_word`: invalid type: integer, expected a string"},
        {"add_custom_word", Json {{"word", nullptr}},
            "invalid args `word` for command `add_custom_word`: invalid type: null, expected a string"},
        {"add_custom_word", std::nullopt,
            "invalid args `word` for command `add_custom_word`: command add_custom_word expected a value for key word "
            "but the IPC call used a bytes payload"},
        // Decoding stops at the first failing argument.
        {"llm_chat_x", Json {{"runId", 7}},
            "invalid args `messages` for command `llm_chat_x`: command llm_chat_x missing required key messages"},
    };
    for (const auto& c : cases) {
        auto reply = app.call(table, c.name, c.args);
        ASSERT_TRUE(reply.handled);
        ASSERT_FALSE(reply.outcome.has_value()) << c.text;
        // Decoding errors travel as plain text, unlike application errors, which travel as an
        // object.
        EXPECT_FALSE(reply.outcome.error().is_object);
        EXPECT_EQ(reply.outcome.error().payload, c.text);
    }
}

TEST(Dispatcher, SecretsAreNeverQuotedInDecodingTexts)
{
    testing_support::FakeApp app;
    lib::CommandTable table;
    table.add("set_settings", lib::CommandKind::sync, [](lib::Invocation& call) -> lib::CommandResult {
        KORVEL_TRY(call.args.optional_text("apiKey"));
        // Reached only when `apiKey` decodes. The second call below leaves that key out, so its
        // error comes from `token`.
        KORVEL_TRY(call.args.u64("token"));
        return Json(nullptr);
    });
    auto reply = app.call(table, "set_settings", Json {{"apiKey", Json::array({"sk-secret-123"})}});
    EXPECT_EQ(reply.outcome.error().payload.find("sk-secret"), std::string::npos);
    reply = app.call(table, "set_settings", Json {{"token", "hunter2"}});
    EXPECT_EQ(reply.outcome.error().payload.find("hunter2"), std::string::npos);
    // The text names the type that arrived and the type expected, without the value.
    EXPECT_NE(reply.outcome.error().payload.find("invalid type: string, expected u64"), std::string::npos);
}

TEST(Dispatcher, OptionalArgumentsMayBeMissingOrNullAndExtrasAreIgnored)
{
    testing_support::FakeApp app;
    auto table = sample_table();
    // The outcome is serialized JSON, hence the quotes inside the expected string.
    EXPECT_EQ(app.call(table, "remove_recent", Json::object()).outcome.value(), "\"absent\"");
    EXPECT_EQ(app.call(table, "remove_recent", Json {{"id", nullptr}}).outcome.value(), "\"absent\"");
    EXPECT_EQ(app.call(table, "remove_recent", Json {{"id", "r1"}, {"extra", true}}).outcome.value(), "\"r1\"");
    // Optional covers a missing or null value; a wrong type still fails.
    EXPECT_FALSE(app.call(table, "remove_recent", Json {{"id", 3}}).outcome.has_value());
}

TEST(Dispatcher, AppErrorsTravelAsTheirWireForm)
{
    testing_support::FakeApp app;
    auto table = sample_table();
    auto reply = app.call(table, "failing_cmd", Json::object());
    ASSERT_TRUE(reply.outcome.error().is_object);
    EXPECT_EQ(reply.outcome.error().payload, R"({"code":"revisionConflict","message":"x"})");

    // A serializing failure becomes an error reply instead of an exception thrown at the caller.
    auto bad = app.call(table, "bad_utf8_cmd", Json::object());
    ASSERT_FALSE(bad.outcome.has_value());
    EXPECT_TRUE(bad.outcome.error().payload.starts_with("JSON error: ")) << bad.outcome.error().payload;
}

// The page receives these bytes today: the answer text must stay the
// serializer's own, escapes, pass-through UTF-8 and member order included.
TEST(AnswerText, IsTheSerializersTextByteForByte)
{
    std::string every_ascii;
    for (int c = 0; c < 0x80; ++c)
        every_ascii += static_cast<char>(c);
    struct Case {
        Json value;
        std::string text;
    } cases[] = {
        {"", R"("")"},
        {"\b\t\n\f\r\"\\", R"("\b\t\n\f\r\"\\")"},
        {std::string("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
        {"/\x7f", "\"/\x7f\""},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xe2\x80\xa8", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xe2\x80\xa8\""},
        {"\n\nline\n", R"("\n\nline\n")"},
        {every_ascii, Json(every_ascii).dump()},
        {Json::object(), "{}"},
        {Json::array(), "[]"},
        {Json {{"z", 1}, {"a", Json::array({true, false, nullptr})}, {"m\n", Json::object()}},
            R"({"z":1,"a":[true,false,null],"m\n":{}})"},
        {Json::array({Json::array({1, -2}), Json {{"k", "v"}}, 1.5, 1e300, -0.0, 18446744073709551615u}),
            R"([[1,-2],{"k":"v"},1.5,1e+300,-0.0,18446744073709551615])"},
        {Json {{"contents", "a\tb"}, {"fingerprint", std::string(64, 'f')}},
            R"({"contents":"a\tb","fingerprint":")" + std::string(64, 'f') + R"("})"},
        {Json::binary({1, 2}), R"({"bytes":[1,2],"subtype":null})"},
    };
    for (const auto& c : cases) {
        // Pins the expected text to the serializer first, then holds answer_text to it. For the
        // row built with dump() only the second check says anything.
        EXPECT_EQ(c.value.dump(), c.text);
        EXPECT_EQ(lib::answer_text(c.value), c.text);
    }
}

TEST(AnswerText, IllFormedUtf8FailsAsTheSerializerDoes)
{
    // In turn: a byte that cannot occur in UTF-8, a cut-off sequence, an overlong form, a
    // surrogate, a code point above U+10FFFF, and valid text followed by a cut-off sequence.
    const std::string cases[] = {
        "\xff",
        "ab\xc3",
        "\xc0\xaf",
        "\xed\xa0\x80",
        "\xf4\x90\x80\x80",
        "ok\xe2\x82",
    };
    // Returns the exception's text, so the two encoders are compared by message and not merely by
    // the fact that they fail.
    const auto failure = [](auto&& encode) -> std::string {
        try {
            encode();
        } catch (const nlohmann::json::exception& error) {
            return error.what();
        }
        return "no failure";
    };
    for (const auto& bytes : cases) {
        // The bad bytes appear as a bare value, as a member name and as an element after a good
        // one, since each place is written separately.
        for (const Json& value : {Json(bytes), Json {{"a", 1}, {bytes, 2}}, Json::array({"fine", bytes})}) {
            const std::string expected = failure([&] { return value.dump(); });
            // Without this check, two encoders that both accepted the bytes would compare equal.
            EXPECT_NE(expected, "no failure");
            EXPECT_EQ(failure([&] { return lib::answer_text(value); }), expected);
        }
    }
}

TEST(Runtime, ACommandTaskWaitingOnBlockingWorkFinishesWhenTheRuntimeGoes)
{
    // Lets the owner thread wait until the task is running before the runtime is destroyed;
    // otherwise the task might not have started by then.
    std::promise<void> started;
    std::atomic<bool> finished = false;
    std::thread owner([&] {
        runtime::Runtime runtime;
        runtime.tasks.spawn([&](std::stop_token) {
            started.set_value();
            // The blocking work is asked for only once the runtime is going away.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            auto done = files::run_blocking<void>(
                runtime.blocking, [] { return lib::Result<void>(); }, "stopped");
            // True only when the blocking work delivered its result rather than an error, so a
            // task that merely returns is not enough.
            finished = done.has_value();
        });
        started.get_future().wait();
    }); // the runtime's destruction joins the command task
    // Joining on another thread gives the wait a time limit, which a plain join lacks. After a
    // timeout the test has to abort, because the future's destructor would wait for the same stuck
    // join.
    auto joined = std::async(std::launch::async, [&] { owner.join(); });
    if (joined.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "the runtime's destruction hung\n");
        std::abort(); // the stuck threads cannot be joined
    }
    EXPECT_TRUE(finished);
}

TEST(Dispatcher, AsyncCallsRunOnTheTaskPoolAndMayFinishOutOfOrder)
{
    testing_support::FakeApp app;
    lib::CommandTable table;
    std::promise<void> release_first;
    auto first_may_finish = release_first.get_future().share();
    // Holds its thread until the fast reply has arrived. If the calls ran one after another, this
    // one would never finish and the wait below would time out.
    table.add("slow_command", lib::CommandKind::async, [first_may_finish](lib::Invocation&) -> lib::CommandResult {
        first_may_finish.wait();
        return Json("A");
    });
    table.add(
        "fast_command", lib::CommandKind::async, [](lib::Invocation&) -> lib::CommandResult { return Json("B"); });
    std::mutex mutex;
    std::vector<std::string> order;
    std::condition_variable done;
    auto record = [&](lib::Outcome outcome) {
        std::lock_guard lock(mutex);
        order.push_back(*outcome);
        done.notify_all();
    };
    const auto main_thread = std::this_thread::get_id();
    EXPECT_TRUE(lib::invoke_handler(table, app, {"slow_command", Json::object(), record}));
    EXPECT_TRUE(lib::invoke_handler(table, app, {"fast_command", Json::object(), [&](lib::Outcome o) {
                                                     // The reply callback must run off the thread that
                                                     // made the call.
                                                     EXPECT_NE(std::this_thread::get_id(), main_thread);
                                                     record(std::move(o));
                                                     // Released only after "B" is recorded; the other way
                                                     // round, "A" could get into the list first.
                                                     release_first.set_value();
                                                 }}));
    std::unique_lock lock(mutex);
    // The predicate also covers replies that were recorded before the wait began.
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(5), [&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<std::string> {"\"B\"", "\"A\""}));
}

TEST(AppError, WireFormKeepsMemberOrderAndOmitsAbsentEvidence)
{
    auto error = lib::AppError::make(lib::ErrorKind::forbidden, "no");
    EXPECT_EQ(error.to_wire().dump(), R"({"code":"forbidden","message":"no"})");
    // Once set, the evidence appears between code and message; while absent, the member is left
    // out rather than written as null.
    error.evidence = lib::Json {{"backend", "b"}, {"sessionId", "s"}, {"user", "u"}};
    EXPECT_EQ(error.to_wire().dump(),
        R"({"code":"forbidden","evidence":{"backend":"b","sessionId":"s","user":"u"},"message":"no"})");
    // Checks that each kind's name leads back to the same kind. The loop ends at voiceDisabled, so
    // a kind added after it would go unchecked unless the bound moves too.
    for (int i = 0; i <= static_cast<int>(lib::ErrorKind::voiceDisabled); ++i) {
        auto kind = static_cast<lib::ErrorKind>(i);
        EXPECT_EQ(lib::error_kind_from_name(lib::error_kind_name(kind)), kind);
    }
    EXPECT_EQ(lib::error_kind_name(lib::ErrorKind::notConfigured), "notConfigured");
    EXPECT_EQ(lib::error_kind_name(lib::ErrorKind::voiceDisabled), "voiceDisabled");
}

} // namespace dispatcher_test
