// Reading the page's JSON: like the usual parser, but a member written twice in
// one object is remembered rather than silently replaced, so record readers can
// refuse it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.h"

namespace tervalis {

using ojson = nlohmann::ordered_json;

// The hidden member under which an object lists its repeated member names.
inline constexpr const char* kRepeatedMembers = "\x01repeated";

// The deepest nesting of lists and objects the launcher reads from outside;
// its own documents are a few levels deep, and the library copies and writes
// values recursively.
inline constexpr size_t kMaxJsonDepth = 64;

// Refuses, before any parser sees it, text the parser would misread or that
// would nest deeper than kMaxJsonDepth: a NUL byte, which the parser takes for
// the end of the input (raw control bytes are never valid JSON, so nothing
// valid is lost).
Status check_json_text(std::string_view text);

// Parses after check_json_text.
Result<ojson> parse_json_marking_repeats(std::string_view text);

// Repeated member names of one object (empty for anything but an object).
std::vector<std::string> repeated_members(const ojson& object);

// The parser's description of a problem without its "[json.exception...]" prefix.
std::string json_problem_text(const std::exception& e);

// Compact text; invalid UTF-8 in strings becomes U+FFFD.
std::string compact_json(const ojson& value);

} // namespace tervalis
