/*
 * Handles text as raw UTF-8 bytes, with decode_one as the single place that judges whether a
 * sequence is valid. The white-space helpers call it to recognise a space at a given byte, and
 * trimming and word splitting build on those; validation, sanitizing and decoding walk the text
 * with it and differ only in what they do on a bad sequence. The trim functions and split_words
 * return views into the caller's bytes, so that buffer must outlive the result. Number parsing,
 * ASCII folding and message filling work on single bytes and need no decoding.
 */
#include "text.h"

#include <cstdio>

#include <array>

namespace tervalis {
namespace {

// Decodes one code point at text[pos]; on an invalid sequence returns false and
// the length of its maximal valid prefix (at least 1).
bool decode_one(std::string_view text, size_t pos, char32_t& cp, size_t& len) {
    // Read without a bounds check: callers must pass pos < text.size().
    const auto b0 = static_cast<unsigned char>(text[pos]);
    if (b0 < 0x80) {
        cp = b0;
        len = 1;
        return true;
    }
    size_t need = 0;
    // The range allowed for the next continuation byte. Some lead bytes narrow it for the byte
    // right after them; the loop then puts the full range back.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        // After E0, a second byte below A0 would be an overlong form of something under U+0800;
        // after ED, one above 9F would encode a surrogate.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        // F0 needs at least 90 to reach U+10000, and F4 stops at 8F because U+10FFFF is the last
        // code point.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        len = 1;
        return false;
    }
    // Counts the bytes accepted so far, so a failure leaves the length of the valid prefix. For E2
    // 82 41 that is 2, and the caller goes on at 41, which decodes as "A". On failure cp may hold
    // a partial value and must not be used.
    len = 1;
    for (size_t i = 0; i < need; ++i) {
        if (pos + len >= text.size()) return false;
        const auto b = static_cast<unsigned char>(text[pos + len]);
        if (b < lo || b > hi) return false;
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
        ++len;
    }
    return true;
}

// Length in bytes of a white-space code point starting at pos, or 0.
size_t space_at(std::string_view text, size_t pos) {
    char32_t cp = 0;
    size_t len = 0;
    if (!decode_one(text, pos, cp, len)) return 0;
    return is_unicode_space(cp) ? len : 0;
}

// Length of a white-space code point ending just before end, or 0.
size_t space_before(std::string_view text, size_t end) {
    // No white-space code point needs more than three bytes in UTF-8. The decoded length must
    // equal the distance to `end`, so a sequence that stops elsewhere does not count.
    for (size_t len = 1; len <= 3 && len <= end; ++len) {
        const size_t start = end - len;
        if (space_at(text, start) == len) return len;
    }
    return 0;
}

} // namespace

bool is_unicode_space(char32_t cp) {
    constexpr std::array<char32_t, 25> kSpaces = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                                  0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                                  0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                                  0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t s : kSpaces)
        if (s == cp) return true;
    return false;
}

std::string_view trim_start(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t len = space_at(text, pos);
        // Invalid bytes also give 0, so trimming stops at them and keeps them.
        if (len == 0) break;
        pos += len;
    }
    return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
    size_t end = text.size();
    while (end > 0) {
        const size_t len = space_before(text, end);
        if (len == 0) break;
        end -= len;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
    return trim_end(trim_start(text));
}

std::optional<uint64_t> parse_u64(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    // Catches both empty input and a lone "+". A second sign, as in "++5", fails the digit test
    // below.
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, because a wrapped result would look like a valid number. For
        // a last digit of 5 the bound is 1844674407370955161, so 18446744073709551615 is accepted;
        // for 6 the bound is one lower and 18446744073709551616 is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::vector<std::string_view> split_words(std::string_view text, size_t limit) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    // Text after the last allowed word is dropped, not joined to it: "a b c" with a limit of 2
    // gives "a" and "b".
    while (out.size() < limit) {
        while (pos < text.size()) {
            const size_t len = space_at(text, pos);
            if (len == 0) break;
            pos += len;
        }
        if (pos >= text.size()) break;
        const size_t start = pos;
        // Advancing by single bytes cannot split a character: a continuation byte does not start a
        // valid sequence, so space_at gives 0 inside one.
        while (pos < text.size() && space_at(text, pos) == 0)
            ++pos;
        out.push_back(text.substr(start, pos - start));
    }
    return out;
}

std::string fold_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool equals_folded(std::string_view a, std::string_view b) {
    return a.size() == b.size() && fold_ascii(a) == fold_ascii(b);
}

bool is_valid_utf8(std::string_view bytes) {
    for (size_t pos = 0; pos < bytes.size();) {
        char32_t cp = 0;
        size_t len = 0;
        if (!decode_one(bytes, pos, cp, len)) return false;
        pos += len;
    }
    return true;
}

std::string sanitize_utf8(std::string_view bytes) {
    std::string out;
    // Only a first guess: an invalid single byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    for (size_t pos = 0; pos < bytes.size();) {
        char32_t cp = 0;
        size_t len = 0;
        if (decode_one(bytes, pos, cp, len))
            out.append(bytes.substr(pos, len));
        else
            out.append("\xEF\xBF\xBD");
        // decode_one sets len to at least 1 on failure too, so the loop moves forward on any
        // input.
        pos += len;
    }
    return out;
}

std::u32string decode_utf8(std::string_view bytes) {
    std::u32string out;
    for (size_t pos = 0; pos < bytes.size();) {
        char32_t cp = 0;
        size_t len = 0;
        out += decode_one(bytes, pos, cp, len) ? cp : U'\uFFFD';
        pos += len;
    }
    return out;
}

std::string encode_utf8(std::u32string_view text) {
    std::string out;
    for (char32_t cp : text) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            // U+20AC, for example, splits into 2, 02 and 2C (hex) and is written as E2 82 AC.
            out += static_cast<char>(0xE0 | cp >> 12);
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | cp >> 18);
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out.append(separator);
        out.append(parts[i]);
    }
    return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // An empty `from` would match at every position and the loop below would not end.
    if (from.empty()) return text;
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Steps over the inserted text, so replacing "a" with "aa" does not match its own output
        // again.
        pos += to.size();
    }
    return text;
}

std::string format_message(std::string_view pattern, const std::vector<std::string>& values) {
    std::string out;
    size_t next = 0;
    for (size_t pos = 0; pos < pattern.size(); ++pos) {
        // Once the values run out, further "{}" pairs are copied as they stand. Inserted values
        // are not scanned, so a "{}" inside one survives.
        if (pattern[pos] == '{' && pos + 1 < pattern.size() && pattern[pos + 1] == '}' &&
            next < values.size()) {
            out.append(values[next++]);
            ++pos;
        } else {
            out.push_back(pattern[pos]);
        }
    }
    return out;
}

std::string space_text(uint64_t bytes) {
    constexpr uint64_t kMiB = 1u << 20, kGiB = 1u << 30;
    // One byte shows as "1 MiB", and a size just below 1 GiB as "1024 MiB".
    if (bytes < kGiB) return std::to_string((bytes + kMiB - 1) / kMiB) + " MiB";
    char text[48];
    std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / static_cast<double>(kGiB));
    return text;
}

} // namespace tervalis
