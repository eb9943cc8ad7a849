/*
 * Turns raw guest paths into one checked form and offers helpers for path segments and parent
 * folders. A path is first bounded by its NUL, then split at "/", and each segment must pass every
 * test before it is added to the rebuilt path. The output is assigned only at the end, so a
 * refused path leaves it untouched.
 */
#include "services/fs/guest_path.h"

#include <array>
#include <cstring>
#include <vector>

#include "services/fs/fs_result.h"

namespace zelk::services::fs {
namespace {

constexpr std::string_view kForbidden = "\"*:<>?\\|";

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool bad_byte(unsigned char c) {
    // The parameter is unsigned so that UTF-8 bytes from 0x80 up are not taken for negative values
    // and refused as control bytes.
    return c < 0x20 || c == 0x7F || kForbidden.find(char(c)) != std::string_view::npos;
}

// Windows collapses trailing dots and spaces, so "..." or ". ." would act as ".." there.
bool only_dots_and_spaces(std::string_view s) {
    // True for an empty segment as well, but normalize_path skips those before it asks.
    for (char c : s)
        if (c != '.' && c != ' ') return false;
    return true;
}

} // namespace

bool is_device_name(std::string_view segment) {
    // The device name is the part before the first "." once trailing spaces are dropped.
    std::string_view base = segment.substr(0, segment.find('.'));
    // "CON .txt" is cut to "CON " at the dot and then to "CON", so it is still recognised.
    while (!base.empty() && base.back() == ' ')
        base.remove_suffix(1);
    std::string b;
    for (char c : base)
        b += lower(c);
    static constexpr std::array<std::string_view, 6> kPlain = {"con", "prn",    "aux",
                                                               "nul", "conin$", "conout$"};
    for (auto n : kPlain)
        if (b == n) return true;
    if (b.size() == 4 && (b.compare(0, 3, "com") == 0 || b.compare(0, 3, "lpt") == 0) && b[3] >= '0' &&
        b[3] <= '9')
        return true;
    // COM and LPT also take the superscript digits ¹ ² ³ (UTF-8 C2 B9, C2 B2, C2 B3).
    if (b.size() == 5 && (b.compare(0, 3, "com") == 0 || b.compare(0, 3, "lpt") == 0) &&
        (unsigned char)b[3] == 0xC2 &&
        ((unsigned char)b[4] == 0xB9 || (unsigned char)b[4] == 0xB2 || (unsigned char)b[4] == 0xB3))
        return true;
    return false;
}

bool normalize_path(const void* bytes, size_t limit, std::string& out, uint32_t& result) {
    const char* p = static_cast<const char*>(bytes);
    // Scans one byte more than the longest path, so the NUL may stand at index 768 but not at 769.
    // The limit keeps the scan within the caller's buffer.
    size_t scan = limit < kMaxGuestPath + 1 ? limit : kMaxGuestPath + 1;
    const void* nul = p ? std::memchr(p, 0, scan) : nullptr;
    if (!nul || p[0] != '/') {
        result = kFsInvalidPathFormat;
        return false;
    }
    std::string_view text(p, size_t(static_cast<const char*>(nul) - p));
    std::string built;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find('/', i);
        if (j == std::string_view::npos) j = text.size();
        std::string_view seg = text.substr(i, j - i);
        i = j + 1;
        // Doubled and trailing slashes vanish here: "/a//b/" is rebuilt as "/a/b".
        if (seg.empty()) continue;
        bool bad = seg == "." || seg == ".." || only_dots_and_spaces(seg) || is_device_name(seg);
        for (unsigned char c : seg)
            bad = bad || bad_byte(c);
        if (bad) {
            result = kFsInvalidCharacter;
            return false;
        }
        built += '/';
        built.append(seg);
    }
    out = built.empty() ? std::string("/") : built;
    result = 0;
    return true;
}

bool normalize_path(std::string_view text, std::string& out, uint32_t& result) {
    std::vector<char> buf(text.begin(), text.end());
    // The appended NUL lets the other overload find the end, and buf.size() counts it.
    buf.push_back(0);
    return normalize_path(buf.data(), buf.size(), out, result);
}

std::string parent_guest_path(std::string_view path) {
    size_t slash = path.rfind('/');
    // "/a/b" gives "/a", while "/a" and "/" both give "/".
    if (slash == std::string_view::npos || slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

} // namespace zelk::services::fs
