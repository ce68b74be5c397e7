#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace lib {

// The JSON text of a command's answer: byte for byte what `value.dump()` writes
// (compact, members in their order, UTF-8 passed through, control characters
// as \u00XX), built in one buffer of the exact size. A document answer is one
// string of up to 64 MiB, which the library's serializer walks byte by byte
// through a small buffer into a string that keeps growing.
// Ill-formed UTF-8 throws the library's own error, as `dump()` does.
std::string answer_text(const nlohmann::ordered_json& value);

} // namespace lib
