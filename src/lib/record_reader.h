#pragma once

// The host's one way of reading JSON. Every reader of a per-user file, an
// embedded object or a service reply is built from the three operations below,
// so that all of them agree at the edges:
//
// - Around the value only space, tab, line feed and carriage return may stand;
//   a byte-order mark is not white space, and anything after the value (a
//   second value, a comma) makes the text unreadable.
// - Each array or object takes one level of a budget (128 by default) while it
//   is open; opening one with a single level left fails, so 127 levels nest.
// - Read straight from a text into a record (`read_record`): a member the
//   record does not know is skipped with its value, which must still be
//   well-formed but whose nesting does not count against the budget; a member
//   named twice in one object fails with "duplicate field `name`".
// - Read as a whole value (`read_value`) every level counts and, for a member
//   named twice, the later one wins; `take_record` then takes the value apart
//   under the same record description, skipping unknown members.
// - An integer member accepts only a number written without fraction or
//   exponent that fits its width: -1 for an unsigned member, 1.0, 1e3 or a
//   number beyond the width fail the record.
// - Inside a map member (`map_of`) names are keys, not members: a key given
//   twice keeps the later entry.
//
// A failure is the reader's description of the error, ending with its position
// (" at line L column C") for texts; nothing is repaired and no partial record
// comes back. The owner decides what a failure means for its file.

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace lib::records {

// What comes out of a read: objects keep their members ordered by name in
// byte order, and writing such a value lists them in that order.
using Value = nlohmann::json;

enum class IntegerWidth { u16, u32, u64, i32, i64 };

struct Member;

// The description of what one JSON value must be.
class Shape {
public:
    enum class Kind { any, boolean, text, word, integer, number, list, map, record, nullable };

    Kind kind() const { return kind_; }
    IntegerWidth width() const { return width_; }
    const std::vector<std::string>& words() const { return *words_; }
    const Shape& inner() const { return *inner_; }
    const std::vector<Member>& members() const { return *members_; }
    const std::string& name() const { return name_; }
    // The member of this record called `name`, or null when it knows none.
    const Member* member(std::string_view name) const;

    friend Shape any();
    friend Shape boolean();
    friend Shape text();
    friend Shape word(std::vector<std::string> words);
    friend Shape integer(IntegerWidth width);
    friend Shape number();
    friend Shape list_of(Shape item);
    friend Shape map_of(Shape value);
    friend Shape record(std::string name, std::vector<Member> members);
    friend Shape nullable(Shape value);

private:
    explicit Shape(Kind kind)
        : kind_(kind)
    { }
    Kind kind_;
    IntegerWidth width_ = IntegerWidth::u64;
    std::shared_ptr<const std::vector<std::string>> words_;
    std::shared_ptr<const Shape> inner_;
    std::shared_ptr<const std::vector<Member>> members_;
    std::string name_;
};

struct Member {
    std::string name;
    Shape shape;
    bool required = false;
};

Shape any(); // any well-formed value, kept whole
Shape boolean(); // true or false
Shape text(); // a string
Shape word(std::vector<std::string> words); // a string equal to one of `words`
Shape integer(IntegerWidth width);
Shape number(); // any number, integer or not
Shape list_of(Shape item);
Shape map_of(Shape value); // an object of arbitrary keys
Shape record(std::string name, std::vector<Member> members);
Shape nullable(Shape value); // null, or `value`

// How a failure names the type it met: "null", "boolean", "integer", "floating
// point", "string", "sequence" or "map".
std::string_view type_name(nlohmann::json::value_t type);

// A member that may be missing (its default is the owner's), or one that must be there.
Member member(std::string name, Shape shape);
Member required_member(std::string name, Shape shape);

struct ReadOptions {
    // Levels of arrays and objects a text may open; recovery records, which
    // nest a whole document, ask for more.
    std::size_t depth_budget = 128;
};

// Reads `text` straight into the record (or any shape) described by `shape`.
// The answer holds only the members the shape knows, every one of the type
// the shape says; a member that was missing is absent, a null stays null.
std::expected<Value, std::string> read_record(std::string_view text, const Shape& shape, ReadOptions options = {});

// Reads `text` as one whole JSON value.
std::expected<Value, std::string> read_value(std::string_view text, ReadOptions options = {});

// Nesting allowed in a message from the page or the test harness: room for a
// recovery record with its whole document inside the call's arguments.
inline constexpr std::size_t kMessageDepthBudget = 512;

// Reads a message as the library's own parser would (members in the order
// written, the later of two equal names winning), except that a level past the
// budget fails the text before any of the value is built.
std::expected<nlohmann::ordered_json, std::string> read_message(
    std::string_view text, std::size_t depth_budget = kMessageDepthBudget);

// Takes a value already read apart under `shape`, as read_record does.
std::expected<Value, std::string> take_record(const Value& value, const Shape& shape);
std::expected<Value, std::string> take_record(const nlohmann::ordered_json& value, const Shape& shape);

} // namespace lib::records
