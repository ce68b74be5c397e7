/*
 * Checks the JSON reader's ways in against small texts: read_record goes straight from text to a
 * record of a given shape, read_value builds the whole value that take_record then cuts down to a
 * shape, and read_message reads under its own depth limit, kMessageDepthBudget. Several tests send
 * one text down both record paths, since the two must agree on widths, types and reasons, yet
 * differ on repeated member names and on the depth of skipped members. The shared shape is built
 * once and then just read, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include "lib/record_reader.h"

namespace record_reader_test {

using namespace lib::records;

// Only `id` is required; `count`, `name` and `docs` may be absent. The shape is a function-local
// static, built on the first call and kept until the program ends, so the returned reference stays
// valid.
const Shape& sample_record()
{
    static const Shape shape = record("Sample",
        {
            member("count", integer(IntegerWidth::u32)),
            member("name", text()),
            member("docs", map_of(record("Doc", {member("seq", integer(IntegerWidth::u64))}))),
            required_member("id", text()),
        });
    return shape;
}

// nested_arrays(2) gives `[[]]`: the innermost array is empty and still counts as a level. The
// count turns into an unsigned length, so it must not be negative.
std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(RecordReader, OnlyJsonWhiteSpaceMayStandAroundTheValue)
{
    EXPECT_TRUE(read_value(" \t\r\n{\"a\": 1} \n\t\r "));
    struct Case {
        std::string text;
        // Compared as a prefix, so a row may leave out the position that follows the reason.
        std::string reason_start;
    } refused[] = {
        {"{\"a\":1} {\"a\":2}", "syntax error"},
        {"{\"a\":1},", "syntax error"},
        {"\xEF\xBB\xBF{\"a\":1}", "expected value at line 1 column 0"},
        {"", "syntax error"},
        {"   ", "syntax error"},
        {"\f{}", "syntax error"},
    };
    for (const auto& c : refused) {
        auto read = read_value(c.text);
        // ASSERT leaves the test at once, so error() is not asked of a result that holds a value.
        ASSERT_FALSE(read) << c.text;
        EXPECT_TRUE(read.error().starts_with(c.reason_start)) << read.error();
        EXPECT_NE(read.error().find(" at line "), std::string::npos) << read.error();
    }
}

TEST(RecordReader, SyntaxErrorsDoNotQuoteTheText)
{
    // The value lacks its quotes, so parsing fails right on it. A message that echoed the token
    // would carry the content of the text to wherever the message is shown.
    auto read = read_value("{\"key\": sk-secret}");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().find("sk-secret"), std::string::npos) << read.error();
}

TEST(RecordReader, NestingBudget)
{
    // 127 levels pass and 128 fail, which pins the default budget to the exact level.
    EXPECT_TRUE(read_value(nested_arrays(127)));
    auto too_deep = read_value(nested_arrays(128));
    ASSERT_FALSE(too_deep);
    EXPECT_TRUE(too_deep.error().starts_with("recursion limit exceeded at line 1")) << too_deep.error();

    // A skipped member's levels do not count when reading straight into a record...
    std::string text = "{\"id\": \"x\", \"theme\": " + nested_arrays(200) + "}";
    // 200 levels are well past what a whole value allows by default, yet this passes because
    // `theme` is not in the shape.
    EXPECT_TRUE(read_record(text, sample_record()));
    // ...but every level counts in a whole value.
    EXPECT_FALSE(read_value(text));
    // A skipped member must still be well-formed.
    EXPECT_FALSE(read_record("{\"id\": \"x\", \"theme\": [[}]}", sample_record()));

    // The same 200 levels that fail by default pass here, so the limit belongs to the single call
    // and can be raised through its options.
    EXPECT_TRUE(read_value(nested_arrays(200), ReadOptions {.depth_budget = 256}));
}

TEST(RecordReader, MessagesAreRefusedPastTheirBudgetBeforeTheyAreBuilt)
{
    // `b` keeps its first place but takes the second value, so a repeat neither moves the member
    // nor adds another one.
    const auto message = read_message(R"({"b":1,"a":[2],"b":3})");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->dump(), R"({"b":3,"a":[2]})"); // written order, the later name wins

    EXPECT_TRUE(read_message(nested_arrays(kMessageDepthBudget - 1)));
    // Far past the budget: the levels a crash needed are never built.
    std::vector<std::string> refusals;
    // The enclosing object is a level too, so the first round is one past the budget and the
    // second far past it. Both entries need the same type for the braced list to deduce, hence the
    // cast.
    for (int levels : {static_cast<int>(kMessageDepthBudget), 100'000}) {
        auto deep = read_message("{\"args\":" + nested_arrays(levels) + "}");
        ASSERT_FALSE(deep) << levels;
        EXPECT_TRUE(deep.error().starts_with("recursion limit exceeded at line 1 column ")) << deep.error();
        refusals.push_back(deep.error());
    }
    EXPECT_EQ(refusals[0], refusals[1]); // both stop at the same level
    EXPECT_TRUE(read_message("[1] ").has_value());
    // A second value, a member without a value and an empty text must fail at shallow depth as
    // well.
    for (const char* broken : {"[1] [2]", "{\"a\":}", ""})
        EXPECT_FALSE(read_message(broken)) << broken;
}

TEST(RecordReader, MemberNamedTwice)
{
    const std::string text = "{\n  \"id\": \"a\",\n  \"count\": 1,\n  \"count\": 2\n}";
    auto straight = read_record(text, sample_record());
    ASSERT_FALSE(straight);
    // Column 9 is the closing quote of the repeated name: two spaces plus the seven characters of
    // the quoted `count`. The position thus points at the name, not at the value after it.
    EXPECT_EQ(straight.error(), "duplicate field `count` at line 4 column 9");
    EXPECT_FALSE(read_record("{\"id\": \"a\", \"extra\": 1, \"extra\": 2}", sample_record()));

    // Read first as a whole value, the later member wins.
    auto value = read_value(text);
    ASSERT_TRUE(value);
    // The value holds a single `count` by now, so take_record cannot tell that the text named it
    // twice. Code that must refuse repeats has to use read_record.
    auto taken = take_record(*value, sample_record());
    ASSERT_TRUE(taken);
    EXPECT_EQ((*taken)["count"], 2);

    // Map keys are not members: the later entry is kept either way.
    const std::string docs = R"({"id": "a", "docs": {"d": {"seq": 9}, "d": {"seq": 7}}})";
    auto straight_docs = read_record(docs, sample_record());
    ASSERT_TRUE(straight_docs) << straight_docs.error();
    EXPECT_EQ((*straight_docs)["docs"].size(), 1u);
    EXPECT_EQ((*straight_docs)["docs"]["d"]["seq"], 7);
    // The parsed value is a temporary that ends with this statement, so the record examined below
    // must not depend on it.
    auto taken_docs = take_record(*read_value(docs), sample_record());
    ASSERT_TRUE(taken_docs);
    EXPECT_EQ((*taken_docs)["docs"]["d"]["seq"], 7);
}

TEST(RecordReader, IntegersMustBeExactAndFitTheirWidth)
{
    // Rows probe the edges of a width: 4294967295 is the largest u32 and 4294967296 one too many,
    // while -2147483649 is one below the smallest i32. `1.0` and `1e3` are whole in value but
    // refused for the way they are written.
    struct Case {
        IntegerWidth width;
        std::string number;
        bool reads;
    } cases[] = {
        {IntegerWidth::u32, "4294967295", true},
        {IntegerWidth::u32, "0", true},
        {IntegerWidth::u32, "4294967296", false},
        {IntegerWidth::u32, "-1", false},
        {IntegerWidth::u32, "1.0", false},
        {IntegerWidth::u32, "1e3", false},
        {IntegerWidth::i64, "-1", true},
        {IntegerWidth::i64, "9223372036854775807", true},
        {IntegerWidth::i64, "9223372036854775808", false},
        {IntegerWidth::u64, "18446744073709551615", true},
        {IntegerWidth::u64, "18446744073709551616", false},
        {IntegerWidth::i32, "-2147483649", false},
    };
    for (const auto& c : cases) {
        const Shape shape = record("N", {member("n", integer(c.width))});
        const std::string text = "{\"n\": " + c.number + "}";
        auto straight = read_record(text, shape);
        EXPECT_EQ(straight.has_value(), c.reads) << c.number;
        auto whole = read_value(text);
        // A whole read knows no widths, so even 18446744073709551616 must pass here. The refusal
        // is left to take_record, which has the shape.
        ASSERT_TRUE(whole);
        EXPECT_EQ(take_record(*whole, shape).has_value(), c.reads) << c.number;
        if (c.reads) {
            // Comparing the digits as text catches a value that went through a double:
            // 9223372036854775807 would come back rounded.
            EXPECT_EQ((*straight)["n"].dump(), c.number);
        }
    }
    // One more than the largest u64 counts as a bad value, whereas `1.0` below counts as a bad
    // type, so the two reasons must stay distinct.
    auto beyond = read_record("{\"n\": 18446744073709551616}", record("N", {member("n", integer(IntegerWidth::u64))}));
    EXPECT_TRUE(beyond.error().starts_with("invalid value: integer out of range, expected u64")) << beyond.error();
    auto fraction = read_record("{\"n\": 1.0}", record("N", {member("n", integer(IntegerWidth::u32))}));
    EXPECT_TRUE(fraction.error().starts_with("invalid type: floating point, expected u32")) << fraction.error();
}

TEST(RecordReader, RecordsKeepOnlyTheirMembersWithTheirTypes)
{
    auto read = read_record(R"({"theme": {"x": [1, 2]}, "id": "d1", "name": "n", "count": 3})", sample_record());
    ASSERT_TRUE(read) << read.error();
    // Members come out in byte order of their names, which is neither the order of the text nor
    // that of the shape. The absent `docs` leaves no empty or null entry behind.
    EXPECT_EQ(read->dump(), R"({"count":3,"id":"d1","name":"n"})");

    struct Case {
        std::string text;
        std::string reason_start;
    } refused[] = {
        {R"({"name": "n"})", "missing field `id`"},
        {R"({"id": 5})", "invalid type: integer, expected a string"},
        {R"({"id": "x", "name": null})", "invalid type: null, expected a string"},
        {"null", "invalid type: null, expected struct Sample"},
        {R"(["x"])", "invalid type: sequence, expected struct Sample"},
    };
    // These texts are all well-formed JSON, so the refusal stems from the shape, and both paths
    // must open with the same reason. Null for `name` fails although the member may be absent:
    // optional does not mean nullable.
    for (const auto& c : refused) {
        auto straight = read_record(c.text, sample_record());
        ASSERT_FALSE(straight) << c.text;
        EXPECT_TRUE(straight.error().starts_with(c.reason_start)) << straight.error();
        auto taken = take_record(*read_value(c.text), sample_record());
        ASSERT_FALSE(taken) << c.text;
        EXPECT_TRUE(taken.error().starts_with(c.reason_start)) << taken.error();
    }

    // `opt` may be null because of nullable, and `mode` is matched with regard to case, so
    // `Managed` is not `managed`.
    const Shape words = record("W", {member("mode", word({"managed", "custom"})), member("opt", nullable(boolean()))});
    EXPECT_TRUE(read_record(R"({"mode": "custom", "opt": null})", words));
    auto variant = read_record(R"({"mode": "Managed"})", words);
    ASSERT_FALSE(variant);
    EXPECT_TRUE(variant.error().starts_with("unknown variant, expected one of `managed` or `custom`"))
        << variant.error();
}

TEST(RecordReader, WholeValuesListMembersInByteOrder)
{
    // Plain byte values decide: `B` is 0x42 and sorts before `a` at 0x61, and `a.` precedes `a/`
    // because 0x2E is less than 0x2F.
    auto value = read_value(R"({"b": 1, "a.": 2, "B": 3, "a/": 4})");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->dump(), R"({"B":3,"a.":2,"a/":4,"b":1})");

    // ordered_json keeps `id` ahead of `count` as inserted, so the sorted result shows that the
    // order does not come from the input. `{1, 2}` becomes an array because its first entry is not
    // a string.
    nlohmann::ordered_json ordered = {{"id", "x"}, {"count", 4}, {"unknown", {1, 2}}};
    auto taken = take_record(ordered, sample_record());
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->dump(), R"({"count":4,"id":"x"})");
}

} // namespace record_reader_test
