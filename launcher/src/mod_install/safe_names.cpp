#include "mod_install/safe_names.h"

#include <string>
#include <system_error>

#include "text.h"

namespace tervalis::mods {
namespace fs = std::filesystem;

namespace {

bool ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Characters Windows does not allow in a name, so a mod made of them could not
// be used or removed there.
constexpr std::string_view kRefusedNameChars = ":<>|?*\"";

// C0, DEL and C1 (U+0080 to U+009F, in UTF-8 the bytes C2 80 to C2 9F):
// invisible in a listing, and some of them steer a terminal that shows the name.
bool has_control(std::string_view part) {
    for (size_t i = 0; i < part.size(); ++i) {
        const auto c = static_cast<unsigned char>(part[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < part.size() && static_cast<unsigned char>(part[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(part[i + 1]) <= 0x9F)
            return true;
    }
    return false;
}

} // namespace

bool reserved_dos_name(std::string_view name) {
    std::string_view stem = name.substr(0, name.find('.'));
    while (!stem.empty() && (stem.back() == ' ' || stem.back() == '\t' || stem.back() == '\r' ||
                             stem.back() == '\n' || stem.back() == '\v' || stem.back() == '\f'))
        stem.remove_suffix(1);
    std::string upper(stem);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    for (const char* r : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (upper == r) return true;
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '0' &&
           upper[3] <= '9';
}

std::optional<fs::path> safe_entry_path(std::string_view name) {
    std::string text(name);
    for (char& c : text)
        if (c == '\\') c = '/';
    // Windows reads "C:x", "//server/share" and "/x" as rooted; every one is refused.
    if (text.size() >= 2 && ascii_letter(text[0]) && text[1] == ':') return std::nullopt;
    if (!text.empty() && text[0] == '/') return std::nullopt;
    fs::path out;
    std::string_view rest = text;
    while (true) {
        const size_t cut = rest.find('/');
        const std::string_view part = rest.substr(0, cut);
        if (!part.empty() && part != ".") {
            // A name that is not UTF-8 has no name on a disk that stores names in Unicode.
            if (part == ".." || !is_valid_utf8(part) ||
                part.find_first_of(kRefusedNameChars) != std::string_view::npos || has_control(part) ||
                part.size() > kMaxNameBytes || reserved_dos_name(part) || part.back() == ' ' ||
                part.back() == '.')
                return std::nullopt;
            out /= std::string(part);
        }
        if (cut == std::string_view::npos) break;
        rest = rest.substr(cut + 1);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

void remove_links(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        const fs::file_status st = it->symlink_status(sec);
        if (sec) continue;
        if (fs::is_symlink(st)) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        } else if (fs::is_directory(st)) {
            remove_links(it->path());
        }
    }
}

} // namespace tervalis::mods
