#include "core/bounded_file.h"

#include "platform/process.h"

#include <cstdio>
#include <system_error>

namespace zelk {
namespace {

namespace fs = std::filesystem;

const char* kind_of(fs::file_type type) {
    switch (type) {
    case fs::file_type::directory:
        return "is a folder";
    case fs::file_type::fifo:
        return "is a pipe";
    case fs::file_type::character:
    case fs::file_type::block:
        return "is a device";
    case fs::file_type::socket:
        return "is a socket";
    default:
        return "is not a regular file";
    }
}

template <class Bytes>
BoundedRead read_into(const fs::path& path, uint64_t limit, Bytes* bytes, std::string* why, bool prefix) {
    bytes->clear();
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec); // a link is followed
    if (st.type() == fs::file_type::not_found) {
        std::error_code link_ec;
        if (!fs::is_symlink(fs::symlink_status(path, link_ec))) return BoundedRead::missing;
        *why = "is a link to nothing";
        return BoundedRead::refused;
    }
    if (ec) {
        *why = "cannot be examined (" + ec.message() + ")";
        return BoundedRead::refused;
    }
    if (st.type() != fs::file_type::regular) {
        *why = kind_of(st.type());
        return BoundedRead::refused;
    }
    auto too_large = [&] {
        *why = "is larger than " + std::to_string(limit) + " bytes";
        bytes->clear();
        return BoundedRead::refused;
    };
    const uint64_t size = fs::file_size(path, ec);
    if (!ec && size > limit && !prefix) return too_large();
    std::FILE* f = platform::open_file(path, "rb");
    if (!f) {
        *why = "cannot be opened";
        return BoundedRead::refused;
    }
    // The size is a hint: the file may grow while it is read, so the limit is kept here too.
    char chunk[65536];
    size_t n;
    bool over = false;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        if (bytes->size() + n > limit) {
            if (prefix)
                bytes->insert(bytes->end(), chunk, chunk + (limit - bytes->size()));
            else
                over = true;
            break;
        }
        bytes->insert(bytes->end(), chunk, chunk + n);
    }
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (over) return too_large();
    if (failed) {
        *why = "cannot be read";
        bytes->clear();
        return BoundedRead::refused;
    }
    return BoundedRead::ok;
}

} // namespace

BoundedRead read_bounded_file(const fs::path& path, uint64_t limit, std::string* bytes, std::string* why,
                              bool prefix) {
    return read_into(path, limit, bytes, why, prefix);
}

BoundedRead read_bounded_file(const fs::path& path, uint64_t limit, std::vector<uint8_t>* bytes,
                              std::string* why, bool prefix) {
    return read_into(path, limit, bytes, why, prefix);
}

} // namespace zelk
