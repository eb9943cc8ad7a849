/*
 * Turns set-up records into one-line JSON text and back, compares them strictly, and replaces a
 * record file by writing a neighbour first and renaming it over the old one.
 */
#include "setup/json_record.h"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "file_io.h"

namespace tervalis::setup {

std::string record_text(const record& value) {
    // Bytes that are not valid UTF-8 become U+FFFD; the library's default handler would throw
    // instead.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool same_record(const record& a, const record& b) {
    // Must come before the final ==, which finds 4 and 4.0 equal; the recursion applies it to
    // nested values too.
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            const auto other = b.find(it.key());
            // With equal sizes, finding each key of a in b also proves that b has no extra key.
            if (other == b.end() || !same_record(*it, *other)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (!same_record(a[i], b[i])) return false;
        return true;
    }
    return a == b; // same kind here, so == compares values only
}

std::optional<record> read_record(const std::filesystem::path& path) {
    const auto text = read_file(path);
    if (!text) return std::nullopt;
    try {
        return record::parse(text.value());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Status write_record(const std::filesystem::path& path, const record& value) {
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return Status::failure(std::generic_category().message(errno));
        out << record_text(value);
        out.flush();
        if (!out) return Status::failure(std::generic_category().message(errno));
    }
    std::error_code ec;
    // The block above has closed the stream by now; Windows can refuse to rename a file that is
    // still open.
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        // Copied first, because the remove below overwrites ec.
        const std::string why = ec.message();
        std::filesystem::remove(tmp, ec);
        return Status::failure(why);
    }
    return {};
}

} // namespace tervalis::setup
