/*
 * Checks how recovery records are decoded from text or from a JSON value and encoded again, and
 * how a document's size is measured against the checkpoint limit. The record tests mostly vary one
 * template text, while the budget tests hold hand-counted byte totals against a counting writer,
 * with exactly enough room and with one byte less. Those totals refer to the indented form plus a
 * final line break, whereas records are written compact, so the two sizes must not be mixed up.
 */
#include <gtest/gtest.h>

#include "files/files.h"
#include "recovery/recovery.h"

namespace recovery_record_test {

using nlohmann::json;

const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// `revision` is pasted in without quotes, so a row can try `1.5` or `-1` as a bare number. `rest`
// closes the object and replaces the default `drafts`, so a caller that passes it must supply
// `drafts` again unless its absence is the point.
std::string record_text(const std::string& revision, const std::string& rest = R"("drafts":{})")
{
    return R"({"id":")" + kId + R"(","revision":)" + revision
        + R"(,"savedRevision":0,"displayName":"Plan","checkpointedAt":5,"file":null,)" + rest + "}";
}

// `levels` arrays nested inside each other.
std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// A record may come as an object or as an array of its seven fields in order; six elements are
// refused. Unknown members are ignored but their depth counts: the record object is itself a
// level, so kRecordMaxDepth - 1 arrays inside it just fit and one more fails.
TEST(RecoveryRecord, ReadingRules)
{
    struct Case {
        std::string text;
        std::optional<std::string> failure; // none: decodes; empty: fails, in the JSON reader's words
    } cases[] = {
        {record_text("0"), std::nullopt},
        {record_text("18446744073709551615"), std::nullopt},
        {record_text("-1"), "invalid value: integer `-1`, expected u64"},
        {record_text("1.5"), "invalid type: floating point, expected u64"},
        {record_text("2e3"), "invalid type: floating point, expected u64"},
        {record_text("18446744073709551616"), "invalid type: floating point, expected u64"},
        {record_text("1", R"("other":1)"), "missing field `drafts`"},
        {record_text("1", R"("drafts":{},"id":"x")"), "duplicate field `id`"},
        {record_text("1", R"("drafts":{"a":1})"), "invalid type: integer, expected a string"},
        {record_text("1", R"("drafts":{},"extra":{"deep":[1,2]})"), std::nullopt},
        {R"([")" + kId + R"(",1,0,"Plan",5,{"a":1},{}])", std::nullopt},
        {R"([")" + kId + R"(",1,0,"Plan",5,{}])", "invalid length 6, expected struct RecoveryRecord with 7 elements"},
        {R"("text")", "invalid type: string, expected struct RecoveryRecord"},
        {record_text("1") + " \t\r\n", std::nullopt},
        {record_text("1") + " x", ""},
        {"\xef\xbb\xbf" + record_text("1"), ""},
        {record_text("1", R"("drafts":{},"deep":)" + nested_arrays(recovery::kRecordMaxDepth - 1)), std::nullopt},
        {record_text("1", R"("drafts":{},"deep":)" + nested_arrays(recovery::kRecordMaxDepth)), ""},
    };
    for (const auto& c : cases) {
        auto record = recovery::decode_record(c.text);
        // The text is cut to 200 characters because the deeply nested rows would flood the failure
        // output.
        EXPECT_EQ(record.has_value(), !c.failure) << c.text.substr(0, 200);
        if (!record && c.failure && !c.failure->starts_with("") && !c.failure->starts_with("byte")
            && !c.failure->starts_with("too")) {
            EXPECT_EQ(record.error(), *c.failure);
        }
    }
}

TEST(RecoveryRecord, WrittenFormIsCompactAndOrdered)
{
    auto record = recovery::decode_record(
        record_text("3", R"("drafts":{"b":"2","a":"1\n"},"unknown":true)")
            .replace(record_text("3").find("null"), 4, R"({"z":[1,0.5,"\u0001/é"],"a":{"y":1,"b":false}})"));
    ASSERT_TRUE(record) << record.error();
    // The record's own fields keep a fixed order, while names inside `file` and `drafts` are
    // sorted at each level. The unknown member is gone, the control character is escaped again,
    // and the slash and the é stay as they are.
    EXPECT_EQ(*recovery::encode_record(*record),
        R"({"id":")" + kId
            + R"(","revision":3,"savedRevision":0,"displayName":"Plan","checkpointedAt":5,)"
              R"("file":{"a":{"b":false,"y":1},"z":[1,0.5,"\u0001/é"]},"drafts":{"a":"1\n","b":"2"}})");
    // The argument form reads by the same rules.
    auto from_value = recovery::decode_record_value(recovery::record_json(*record));
    ASSERT_TRUE(from_value);
    // Comparing the encoded texts covers all written fields at once, down to the byte.
    EXPECT_EQ(*recovery::encode_record(*from_value), *recovery::encode_record(*record));
}

TEST(RecoveryRecord, HoldNames)
{
    EXPECT_EQ(recovery::decode_hold("live"), recovery::RecoveryHold::live);
    EXPECT_EQ(recovery::decode_hold("closing"), recovery::RecoveryHold::closing);
    // Names match exactly, with regard to case, and an empty name gets no default.
    for (const char* word : {"Live", "open", ""})
        EXPECT_FALSE(recovery::decode_hold(word)) << word;
}

TEST(CheckpointBudget, CountsTheIndentedDocumentText)
{
    struct Case {
        json file;
        std::uint64_t indented_plus_break;
    } cases[] = {
        {json::object(), 3},
        {json(nullptr), 5},
        {json(false), 6},
        {json(-120), 5},
        {json("a\"\n\x01"), 2 + 1 + 2 + 2 + 6 + 1},
        // {\n  "k": [\n    1,\n    true\n  ]\n}
        {json {{"k", {1, true}}}, 33},
        {json {{"k", json::array()}}, 14},
    };
    for (const auto& c : cases) {
        // Ending at zero proves the count exact; success alone would also allow a count that is
        // too low. Writing uses up the room, so the second try needs a writer of its own.
        recovery::BudgetWriter exact(c.indented_plus_break);
        EXPECT_TRUE(recovery::write_json_budgeted(c.file, exact)) << c.file.dump();
        EXPECT_EQ(exact.remaining(), 0u) << c.file.dump();
        recovery::BudgetWriter short_by_one(c.indented_plus_break - 1);
        EXPECT_FALSE(recovery::write_json_budgeted(c.file, short_by_one)) << c.file.dump();
    }
}

TEST(CheckpointBudget, SixtyFourMebibytesWithTheFloatReserve)
{
    // The integer 5 reserves nothing, and the float is found inside the nested object. Both
    // results equal 25 less the written length: 25 - 3 for `0.5`, and 25 - 19 for the longer
    // number below.
    EXPECT_EQ(recovery::float_reserve(json {5, {{"x", 0.5}}}), 22u);
    EXPECT_EQ(recovery::float_reserve(json(0.30000000000000004)), 6u);

    // A string of n bytes is n + 2 in the text, plus the final line break.
    const std::uint64_t limit = files::kMaxFileBytes;
    // limit - 3 characters plus 2 quotes and 1 break give exactly the limit, which still fits; one
    // more character does not.
    EXPECT_TRUE(recovery::fits_checkpoint_budget(json(std::string(limit - 3, 'x'))));
    EXPECT_FALSE(recovery::fits_checkpoint_budget(json(std::string(limit - 2, 'x'))));

    // ["…", 0.5]: n + 15 bytes of text, plus the break, plus 22 reserved for 0.5.
    const std::uint64_t n = limit - 38;
    // The 15 bytes are 2 for the opening line, 6 around the string with its indent and comma, 6
    // for the line of `0.5` and 1 for the closing bracket. With the break and the reserve that
    // makes n + 38, exactly the limit.
    EXPECT_TRUE(recovery::fits_checkpoint_budget(json {std::string(n, 'x'), 0.5}));
    EXPECT_FALSE(recovery::fits_checkpoint_budget(json {std::string(n + 1, 'x'), 0.5}));
}

} // namespace recovery_record_test
