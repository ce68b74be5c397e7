/*
 * Checks JSON against a Shape, a tree of expected types, and gives back the checked Value or a
 * reason text. Text goes through the library's SAX parser into StrictHandler, which checks events
 * as they arrive, keeps one frame per open container and hands each finished value to its parent.
 * A value that is already parsed is walked by take instead; both ways share check_scalar and the
 * message helpers. read_message uses no shape and only bounds the nesting. Failures found while
 * reading text get a line and column, worked out from an offset into that text.
 */
#include "lib/record_reader.h"

#include "lib/app_error.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <set>
#include <type_traits>

namespace lib::records {

// ---- shapes ----

const Member* Shape::member(std::string_view name) const
{
    // Shapes built by the other factories below have no member list.
    if (!members_) return nullptr;
    // A linear search in the order given to record(); of two members with one name the first is
    // found.
    for (const auto& m : *members_)
        if (m.name == name) return &m;
    return nullptr;
}

Shape any() { return Shape(Shape::Kind::any); }
Shape boolean() { return Shape(Shape::Kind::boolean); }
Shape text() { return Shape(Shape::Kind::text); }
Shape number() { return Shape(Shape::Kind::number); }

Shape word(std::vector<std::string> words)
{
    Shape s(Shape::Kind::word);
    // The words are shared and const, so copying the shape copies a pointer and not the list.
    s.words_ = std::make_shared<const std::vector<std::string>>(std::move(words));
    return s;
}

Shape integer(IntegerWidth width)
{
    Shape s(Shape::Kind::integer);
    s.width_ = width;
    return s;
}

Shape list_of(Shape item)
{
    Shape s(Shape::Kind::list);
    // The item shape is held through a pointer because a Shape cannot contain another Shape by
    // value; copies of the list shape share it.
    s.inner_ = std::make_shared<const Shape>(std::move(item));
    return s;
}

Shape map_of(Shape value)
{
    Shape s(Shape::Kind::map);
    s.inner_ = std::make_shared<const Shape>(std::move(value));
    return s;
}

Shape record(std::string name, std::vector<Member> members)
{
    Shape s(Shape::Kind::record);
    s.name_ = std::move(name);
    s.members_ = std::make_shared<const std::vector<Member>>(std::move(members));
    return s;
}

Shape nullable(Shape value)
{
    Shape s(Shape::Kind::nullable);
    s.inner_ = std::make_shared<const Shape>(std::move(value));
    return s;
}

Member member(std::string name, Shape shape) { return Member {std::move(name), std::move(shape), false}; }
Member required_member(std::string name, Shape shape) { return Member {std::move(name), std::move(shape), true}; }

std::string_view type_name(nlohmann::json::value_t type)
{
    using T = nlohmann::json::value_t;
    switch (type) {
    case T::null:
        return "null";
    case T::boolean:
        return "boolean";
    // Signed and unsigned storage get one name, since the difference comes from how the parser
    // stores a number: without a minus sign it picks unsigned.
    case T::number_integer:
    case T::number_unsigned:
        return "integer";
    case T::number_float:
        return "floating point";
    case T::string:
        return "string";
    case T::array:
        return "sequence";
    case T::object:
        return "map";
    case T::binary:
        return "byte array";
    default:
        return "value";
    }
}

namespace {

// ---- checks shared by both ways of reading ----

std::string_view width_name(IntegerWidth width)
{
    switch (width) {
    case IntegerWidth::u16:
        return "u16";
    case IntegerWidth::u32:
        return "u32";
    case IntegerWidth::u64:
        return "u64";
    case IntegerWidth::i32:
        return "i32";
    case IntegerWidth::i64:
        return "i64";
    }
    return "integer";
}

// Words the "expected" half of a message. A word shape lists its choices, each in backquotes: a
// single word stands alone, two read "one of a or b", three "one of a, b or c". A nullable shape
// is described by its inner shape, so null is not mentioned as a choice.
std::string expectation(const Shape& shape)
{
    switch (shape.kind()) {
    case Shape::Kind::any:
        return "any value";
    case Shape::Kind::boolean:
        return "a boolean";
    case Shape::Kind::text:
        return "a string";
    case Shape::Kind::word: {
        std::string out;
        const auto& words = shape.words();
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (i > 0) out += (i + 1 == words.size()) ? " or " : ", ";
            out += "`" + words[i] + "`";
        }
        return (words.size() == 1 ? "" : "one of ") + out;
    }
    case Shape::Kind::integer:
        return std::string(width_name(shape.width()));
    case Shape::Kind::number:
        return "a number";
    case Shape::Kind::list:
        return "a sequence";
    case Shape::Kind::map:
        return "a map";
    case Shape::Kind::record:
        return "struct " + shape.name();
    case Shape::Kind::nullable:
        return expectation(shape.inner());
    }
    return "a value";
}

// Values are never quoted: files and arguments may carry keys or document text.
std::string wrong_type(nlohmann::json::value_t type, const Shape& shape)
{
    return "invalid type: " + std::string(type_name(type)) + ", expected " + expectation(shape);
}

std::expected<Value, std::string> check_integer(IntegerWidth width, const Value& v, std::string_view raw_number)
{
    // low is signed and high unsigned because no single 64-bit type covers both the smallest i64
    // and the largest u64.
    std::int64_t low = 0;
    std::uint64_t high = 0;
    switch (width) {
    case IntegerWidth::u16:
        high = std::numeric_limits<std::uint16_t>::max();
        break;
    case IntegerWidth::u32:
        high = std::numeric_limits<std::uint32_t>::max();
        break;
    case IntegerWidth::u64:
        high = std::numeric_limits<std::uint64_t>::max();
        break;
    case IntegerWidth::i32:
        low = std::numeric_limits<std::int32_t>::min();
        high = std::numeric_limits<std::int32_t>::max();
        break;
    case IntegerWidth::i64:
        low = std::numeric_limits<std::int64_t>::min();
        high = std::numeric_limits<std::int64_t>::max();
        break;
    }
    const std::string expected(width_name(width));
    // Unsigned values are handled first because they may lie above the int64 maximum; they cannot
    // be negative, so only high matters. For u16, 65535 passes and 70000 is refused.
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > high)
            return std::unexpected("invalid value: integer out of range, expected " + expected);
        return v;
    }
    // is_number_integer is also true for unsigned numbers, but those have returned above, so this
    // branch sees signed storage only.
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        if (n < 0 && low == 0) return std::unexpected("invalid value: negative integer, expected " + expected);
        // high is compared only when n is positive, since the cast would turn a negative n into a
        // huge number. For i32, -3000000000 fails against low.
        if (n < low || (n > 0 && static_cast<std::uint64_t>(n) > high))
            return std::unexpected("invalid value: integer out of range, expected " + expected);
        return v;
    }
    // The reader hands integers too long for 64 bits over as floating point;
    // their text still tells them apart from 1.0 or 1e3.
    if (v.is_number_float() && !raw_number.empty() && raw_number.find_first_of(".eE") == std::string_view::npos)
        return std::unexpected("invalid value: integer out of range, expected " + expected);
    // A number with a point or exponent is refused even when it is whole: 1.0 for u32 gives
    // "invalid type: floating point, expected u32".
    return std::unexpected("invalid type: " + std::string(type_name(v.type())) + ", expected " + expected);
}

// A scalar (anything but an array or object) checked against `shape`.
std::expected<Value, std::string> check_scalar(const Shape& shape, Value v, std::string_view raw_number)
{
    switch (shape.kind()) {
    case Shape::Kind::nullable:
        if (v.is_null()) return v;
        // The number's text is passed on so that a nullable integer gets the same range message as
        // a plain one.
        return check_scalar(shape.inner(), std::move(v), raw_number);
    case Shape::Kind::any:
        return v;
    case Shape::Kind::boolean:
        if (v.is_boolean()) return v;
        break;
    case Shape::Kind::text:
        if (v.is_string()) return v;
        break;
    case Shape::Kind::word:
        if (v.is_string()) {
            const auto& words = shape.words();
            if (std::find(words.begin(), words.end(), v.get_ref<const std::string&>()) != words.end()) return v;
            return std::unexpected("unknown variant, expected " + expectation(shape));
        }
        break;
    case Shape::Kind::integer:
        return check_integer(shape.width(), v, raw_number);
    case Shape::Kind::number:
        if (v.is_number()) return v;
        break;
    // These shapes need a container, so a scalar in their place is a wrong type whatever it holds.
    case Shape::Kind::list:
    case Shape::Kind::map:
    case Shape::Kind::record:
        break;
    }
    return std::unexpected(wrong_type(v.type(), shape));
}

std::string missing_member(const std::string& name) { return "missing field `" + name + "`"; }

// ---- reading a text ----

// A character iterator that reports how far the reader has got, so that
// failures found by the handler below can name their position.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // Copies share the progress slot, so the copy that the library moves along still reports to
    // the handler. The end iterator is given null, as it is only compared.
    CountingIterator(const char* at, const char** progress)
        : at_(at)
        , progress_(progress)
    { }
    reference operator*() const { return *at_; }
    CountingIterator& operator++()
    {
        ++at_;
        // Points just past the last character taken, so it can run one character beyond a number,
        // whose end shows only in what follows it.
        if (progress_) *progress_ = at_;
        return *this;
    }
    CountingIterator operator++(int)
    {
        auto before = *this;
        // Goes through the prefix form, so progress is reported here too.
        ++*this;
        return before;
    }
    bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

private:
    const char* at_;
    const char** progress_;
};

std::string position_text(std::string_view text, std::size_t offset)
{
    offset = std::min(offset, text.size());
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < offset; ++i)
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

// The library's syntax message without its "last read" excerpt of the text.
std::string syntax_message(const std::string& what)
{
    std::string message = what;
    // Drops the library's prefix with its error number and position, as the callers add a position
    // of their own.
    if (auto colon = message.find(": syntax error"); colon != std::string::npos) message = message.substr(colon + 2);
    if (auto excerpt = message.find("; last read: '"); excerpt != std::string::npos) {
        auto expected = message.find("'; expected ", excerpt);
        // The + 1 takes the closing quote along with the excerpt: "; last read: 'x'; expected ']'"
        // shrinks to "; expected ']'". Without an expected part, everything from the excerpt on is
        // cut.
        message.erase(excerpt, expected == std::string::npos ? std::string::npos : expected + 1 - excerpt);
    }
    return message;
}

// SAX handler that checks a text against a shape while it is read.
class StrictHandler {
public:
    // The shape is only borrowed and must outlive the handler; begin and progress must be set
    // before parsing starts.
    StrictHandler(const Shape* root, std::size_t budget)
        : root_(root)
        , budget_(budget)
    { }

    // Returning false from an event stops the parser, so the first failure is the one reported.
    bool null() { return scalar(Value(nullptr)); }
    bool boolean(bool v) { return scalar(Value(v)); }
    bool number_integer(Value::number_integer_t v) { return scalar(Value(v)); }
    bool number_unsigned(Value::number_unsigned_t v) { return scalar(Value(v)); }
    // The number's text goes along because check_integer needs it to tell an over-long integer
    // from a real fraction.
    bool number_float(Value::number_float_t v, const std::string& raw) { return scalar(Value(v), raw); }
    bool string(std::string& v) { return scalar(Value(std::move(v))); }
    // JSON text has no binary values; the SAX interface asks for the function all the same.
    bool binary(Value::binary_t&) { return fail("invalid type: byte array"); }

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& name)
    {
        if (skip_depth_ > 0) return true;
        Frame& top = frames_.back();
        if (top.kind == FrameKind::record) {
            // The name is noted before it is looked up, so a repeated unknown member is refused
            // too. The set is filled for records only; maps and whole values let repeats through.
            if (!top.seen.insert(name).second) return fail("duplicate field `" + name + "`");
            const Member* m = top.shape->member(name);
            top.pending = m ? &m->shape : nullptr;
        }
        // Moved last, as the lines above still read the name.
        top.key = std::move(name);
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error)
    {
        failure_ = syntax_message(error.what());
        // position counts the characters read, so one less is the offset of the last one; 0 stays
        // 0, as the unsigned subtraction would wrap round.
        failure_offset_ = position > 0 ? position - 1 : 0;
        return false;
    }

    const char* progress = nullptr;
    const char* begin = nullptr;

    Value result;
    std::string failure_;
    std::size_t failure_offset_ = 0;

private:
    enum class FrameKind { record, list, map, object, array };
    // One open container. shape points into the shape tree or at any_, value collects the finished
    // children, and key holds the name under which the next child of an object is stored.
    struct Frame {
        FrameKind kind;
        const Shape* shape;
        Value value;
        std::string key;
        const Shape* pending = nullptr; // the member being read; null skips it
        std::set<std::string> seen;
    };

    bool fail(std::string message)
    {
        failure_ = std::move(message);
        // Shape failures come with no position from the library, so the reader's progress is used.
        // For [70000] read as a list of u16, the bracket after the number has already been taken,
        // which gives column 7.
        failure_offset_ = static_cast<std::size_t>(progress - begin);
        return false;
    }

    // The shape the next value must have; null when it is skipped.
    const Shape* expected() const
    {
        // With no container open, the next value is the whole document.
        if (frames_.empty()) return root_;
        const Frame& top = frames_.back();
        switch (top.kind) {
        case FrameKind::record:
            return top.pending;
        case FrameKind::list:
        case FrameKind::map:
            return &top.shape->inner();
        case FrameKind::object:
        // Whatever lies inside a value of any shape is of any shape too.
        case FrameKind::array:
            return &any_;
        }
        return nullptr;
    }

    void deliver(Value v)
    {
        // close() pops its frame before it delivers, so an empty stack means that v is the whole
        // document.
        if (frames_.empty()) {
            result = std::move(v);
            return;
        }
        Frame& top = frames_.back();
        if (top.kind == FrameKind::list || top.kind == FrameKind::array)
            top.value.push_back(std::move(v));
        else
            top.value[top.key] = std::move(v); // for maps and whole values the later key wins
    }

    bool scalar(Value v, std::string_view raw_number = {})
    {
        if (skip_depth_ > 0) return true;
        const Shape* shape = expected();
        // Null marks the value of a member the record does not know: it is dropped unchecked, and
        // reading goes on.
        if (!shape) return true;
        auto checked = check_scalar(*shape, std::move(v), raw_number);
        if (!checked) return fail(std::move(checked.error()));
        deliver(std::move(*checked));
        return true;
    }

    bool open(bool object)
    {
        if (skip_depth_ > 0) {
            // Inside a skipped value only the depth is tracked. For an unknown member holding
            // [[1]] it goes 1, 2, 1, 0, and at 0 checking resumes with the next key.
            ++skip_depth_;
            return true;
        }
        const Shape* shape = expected();
        if (!shape) {
            skip_depth_ = 1; // a skipped value's levels are not counted
            return true;
        }
        // An opened container is not null, so the frame takes the inner shape, which expected()
        // and close() then use directly.
        if (shape->kind() == Shape::Kind::nullable) shape = &shape->inner();
        const auto type = object ? nlohmann::json::value_t::object : nlohmann::json::value_t::array;
        FrameKind kind;
        switch (shape->kind()) {
        case Shape::Kind::any:
            kind = object ? FrameKind::object : FrameKind::array;
            break;
        case Shape::Kind::list:
            if (object) return fail(wrong_type(type, *shape));
            kind = FrameKind::list;
            break;
        case Shape::Kind::map:
        case Shape::Kind::record:
            if (!object) return fail(wrong_type(type, *shape));
            kind = shape->kind() == Shape::Kind::map ? FrameKind::map : FrameKind::record;
            break;
        // Boolean, text, word, integer and number shapes end here, as no container can match them.
        default:
            return fail(wrong_type(type, *shape));
        }
        // A budget of n allows n - 1 open containers: with 3, [[1]] passes and [[[1]]] fails at
        // its third bracket.
        if (frames_.size() + 1 >= budget_) return fail("recursion limit exceeded");
        frames_.push_back(Frame {kind, shape, object ? Value::object() : Value::array(), {}, nullptr, {}});
        return true;
    }

    bool close()
    {
        if (skip_depth_ > 0) {
            --skip_depth_;
            return true;
        }
        // Taken off the stack first, because deliver() puts the value into whatever frame is then
        // on top.
        Frame top = std::move(frames_.back());
        frames_.pop_back();
        // Members may come in any order, so a missing one is known only when the record ends. The
        // test follows the shape's order, and the first one missing there is named.
        if (top.kind == FrameKind::record)
            for (const auto& m : top.shape->members())
                if (m.required && !top.seen.contains(m.name)) return fail(missing_member(m.name));
        deliver(std::move(top.value));
        return true;
    }

    const Shape* root_;
    std::size_t budget_;
    // expected() and the frames hold pointers to this member, so the handler must stay in place
    // while it reads.
    const Shape any_ = records::any();
    std::vector<Frame> frames_;
    std::size_t skip_depth_ = 0;
};

std::expected<Value, std::string> read_text(std::string_view text, const Shape& shape, ReadOptions options)
{
    // The library would step over a byte-order mark; the reading rules do not.
    if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("expected value" + position_text(text, 0));
    StrictHandler handler(&shape, options.depth_budget);
    handler.begin = text.data();
    handler.progress = text.data();
    CountingIterator first(text.data(), &handler.progress), last(text.data() + text.size(), nullptr);
    // The true demands that nothing but whitespace follows the value; the false keeps comments a
    // syntax error.
    bool ok = Value::sax_parse(first, last, &handler, nlohmann::json::input_format_t::json, true, false);
    if (!ok) return std::unexpected(handler.failure_ + position_text(text, handler.failure_offset_));
    return std::move(handler.result);
}

// The library's own value builder behind a depth count.
class BoundedBuilder {
public:
    using J = nlohmann::ordered_json;
    // The false stops the inner builder from throwing on errors. Syntax errors end in parse_error
    // below and are not passed on to it, so after a failure result may hold a partly built value.
    BoundedBuilder(J& result, std::size_t budget)
        : dom_(result, false)
        , budget_(budget)
    { }

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(J::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(J::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(J::number_float_t v, const J::string_t& raw) { return dom_.number_float(v, raw); }
    bool string(J::string_t& v) { return dom_.string(v); }
    bool binary(J::binary_t& v) { return dom_.binary(v); }
    bool key(J::string_t& v) { return dom_.key(v); }
    // open() runs first, so a container beyond the budget is refused before the builder creates
    // it.
    bool start_object(std::size_t n) { return open() && dom_.start_object(n); }
    bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
    bool end_object()
    {
        --depth_;
        return dom_.end_object();
    }
    bool end_array()
    {
        --depth_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error)
    {
        failure = syntax_message(error.what());
        offset = position > 0 ? position - 1 : 0;
        return false;
    }

    const char* progress = nullptr;
    const char* begin = nullptr;
    std::string failure;
    std::size_t offset = 0;

private:
    bool open()
    {
        // The same limit as in StrictHandler, but without a shape nothing is skipped, so every
        // level counts.
        if (depth_ + 1 >= budget_) {
            failure = "recursion limit exceeded";
            offset = static_cast<std::size_t>(progress - begin);
            return false;
        }
        ++depth_;
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<J> dom_;
    std::size_t budget_;
    std::size_t depth_ = 0;
};

// ---- taking a value apart ----

template <class J> Value to_value(const J& v)
{
    if constexpr (std::is_same_v<J, Value>) {
        return v;
    } else {
        // ordered_json and Value are different types, so the tree is rebuilt node by node.
        switch (v.type()) {
        case J::value_t::object: {
            Value out = Value::object();
            for (const auto& [k, item] : v.items())
                out[k] = to_value(item);
            return out;
        }
        case J::value_t::array: {
            Value out = Value::array();
            for (const auto& item : v)
                out.push_back(to_value(item));
            return out;
        }
        case J::value_t::string:
            return Value(v.template get<std::string>());
        case J::value_t::boolean:
            return Value(v.template get<bool>());
        case J::value_t::number_integer:
            return Value(v.template get<std::int64_t>());
        case J::value_t::number_unsigned:
            return Value(v.template get<std::uint64_t>());
        case J::value_t::number_float:
            return Value(v.template get<double>());
        default:
            return Value(nullptr);
        }
    }
}

// Does for a parsed value what StrictHandler does for text. There is no text left to point into,
// so reasons carry no position, and keys that were repeated in the source can no longer be
// noticed.
template <class J> std::expected<Value, std::string> take(const J& v, const Shape& shape)
{
    switch (shape.kind()) {
    case Shape::Kind::nullable:
        if (v.is_null()) return Value(nullptr);
        return take(v, shape.inner());
    case Shape::Kind::any:
        return to_value(v);
    case Shape::Kind::list: {
        if (!v.is_array()) return std::unexpected(wrong_type(v.type(), shape));
        Value out = Value::array();
        for (const auto& item : v)
            out.push_back(KORVEL_TRY(take(item, shape.inner())));
        return out;
    }
    case Shape::Kind::map: {
        if (!v.is_object()) return std::unexpected(wrong_type(v.type(), shape));
        Value out = Value::object();
        for (const auto& [k, item] : v.items())
            out[k] = KORVEL_TRY(take(item, shape.inner()));
        return out;
    }
    case Shape::Kind::record: {
        if (!v.is_object()) return std::unexpected(wrong_type(v.type(), shape));
        Value out = Value::object();
        // Walks the shape and not the value, so members that the shape does not name are left out
        // without a check.
        for (const auto& m : shape.members()) {
            auto found = v.find(m.name);
            if (found == v.end()) {
                if (m.required) return std::unexpected(missing_member(m.name));
                // An absent optional member stays absent in the result; it is not filled in with
                // null.
                continue;
            }
            out[m.name] = KORVEL_TRY(take(*found, m.shape));
        }
        return out;
    }
    default:
        // Containers are turned away before to_value would copy their whole tree.
        if (v.is_structured()) return std::unexpected(wrong_type(v.type(), shape));
        // Without the number's text, an integer too long for 64 bits, already stored as floating
        // point, is worded differently: 18446744073709551616 for u64 is "integer out of range"
        // when read from text but "invalid type: floating point" here.
        return check_scalar(shape, to_value(v), {});
    }
}

} // namespace

std::expected<Value, std::string> read_record(std::string_view text, const Shape& shape, ReadOptions options)
{
    return read_text(text, shape, options);
}

std::expected<Value, std::string> read_value(std::string_view text, ReadOptions options)
{
    // The temporary shape lives until the return expression has been evaluated, which covers the
    // whole read.
    return read_text(text, any(), options);
}

std::expected<nlohmann::ordered_json, std::string> read_message(std::string_view text, std::size_t depth_budget)
{
    nlohmann::ordered_json result;
    // The builder fills result in place, so result must be declared first and is handed out only
    // after a successful parse.
    BoundedBuilder builder(result, depth_budget);
    builder.begin = text.data();
    builder.progress = text.data();
    CountingIterator first(text.data(), &builder.progress), last(text.data() + text.size(), nullptr);
    if (!nlohmann::ordered_json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false))
        return std::unexpected(builder.failure + position_text(text, builder.offset));
    return result;
}

std::expected<Value, std::string> take_record(const Value& value, const Shape& shape) { return take(value, shape); }

std::expected<Value, std::string> take_record(const nlohmann::ordered_json& value, const Shape& shape)
{
    return take(value, shape);
}

} // namespace lib::records
