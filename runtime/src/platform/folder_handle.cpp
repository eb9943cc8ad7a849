/*
 * Checks a relative path part by part between slashes: "a/b" passes, while "", "/a", "a//b",
 * "a/../b" and a part holding a backslash or NUL fail, so no accepted part climbs upward or hides
 * a separator.
 */
#include "platform/folder_handle.h"

#include <string_view>

namespace zelk::platform {

bool is_relative_entry_path(const std::string& rel) {
    if (rel.empty() || rel.front() == '/' || rel.back() == '/') return false;
    size_t start = 0;
    while (start <= rel.size()) {
        size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        const std::string_view part(rel.data() + start, end - start);
        if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string_view::npos ||
            part.find('\0') != std::string_view::npos)
            return false;
        start = end + 1;
    }
    return true;
}

} // namespace zelk::platform
