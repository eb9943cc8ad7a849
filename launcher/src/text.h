// Small text helpers shared by the launcher: Unicode white space, ASCII case
// folding and lenient UTF-8 decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tervalis {

// True for the code points with the Unicode White_Space property.
bool is_unicode_space(char32_t cp);

// "400 MiB" (rounded up), "125.0 GiB": a size for the player.
std::string space_text(uint64_t bytes);

// Removes Unicode white space from both ends of UTF-8 text.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Words between runs of Unicode white space, at most `limit` of them.
std::vector<std::string_view> split_words(std::string_view text, size_t limit = static_cast<size_t>(-1));

// An unsigned 64-bit decimal: an optional "+", then digits only, no overflow.
std::optional<uint64_t> parse_u64(std::string_view text);

// Folds A-Z to a-z and leaves every other byte alone.
std::string fold_ascii(std::string_view text);
bool equals_folded(std::string_view a, std::string_view b);

bool is_valid_utf8(std::string_view bytes);
// Decodes bytes as UTF-8, each invalid sequence becoming U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

// Code points of UTF-8 text (invalid sequences become U+FFFD) and back.
std::u32string decode_utf8(std::string_view bytes);
std::string encode_utf8(std::u32string_view text);

std::string join(const std::vector<std::string>& parts, std::string_view separator);
std::string replace_all(std::string text, std::string_view from, std::string_view to);

// Fills each "{}" in order with the given values.
std::string format_message(std::string_view pattern, const std::vector<std::string>& values);

} // namespace tervalis
