/*
 * Builds list contents in a byte vector, swaps them onto disk through a temporary file, and loads
 * them back whole for fields and digests to be picked out.
 */
#include "gfx/nvn/pipelines/prewarm/list_files.h"

#include <cstdio>

#include "core/bounded_file.h"
#include "core/byte_order.h"
#include "core/log.h"
#include "platform/process.h"

namespace zelk::nvn {

bool replace_file_contents(const std::string& path, const void* data, size_t size) {
    const std::string tmp = path + ".tmp";
    std::FILE* f = platform::open_file(tmp, "wb");
    if (!f) return false;
    bool ok = std::fwrite(data, 1, size, f) == size;
    // Flush and close stand before `&& ok` so that both run even after a failed write. A full disk
    // may show up only here, and renaming then would replace a good file with a cut one.
    ok = std::fflush(f) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
        platform::remove_file(tmp);
        return false;
    }
    return platform::rename_file(tmp, path);
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int b = 0; b < 4; ++b)
        out.push_back(uint8_t(v >> (8 * b)));
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
    for (int b = 0; b < 8; ++b)
        out.push_back(uint8_t(v >> (8 * b)));
}

void put_text_field(std::vector<uint8_t>& out, const std::string& text, size_t width) {
    // A width of 8 keeps 7 of 10 characters, so the field still ends in a zero.
    const size_t n = text.size() < width - 1 ? text.size() : width - 1;
    out.insert(out.end(), text.begin(), text.begin() + long(n));
    out.insert(out.end(), width - n, 0);
}

std::string text_field(const uint8_t* p, size_t width) {
    size_t n = 0;
    // The width bounds the scan for a field that has no zero byte.
    while (n < width && p[n])
        ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

// Key and list files hold 8 to 16 bytes per pipeline; a game makes some thousands.
constexpr uint64_t kListFileLimit = 256ull << 20;

bool read_file_bytes(const std::string& path, std::vector<uint8_t>& out) {
    std::string why;
    switch (read_bounded_file(path, kListFileLimit, &out, &why)) {
    case BoundedRead::ok:
        return true;
    case BoundedRead::missing:
        return false;
    case BoundedRead::refused:
        log_message(LOG_WARN, "nvn.pipe", "%s %s: not read", path.c_str(), why.c_str());
        return false;
    }
    return false;
}

void read_digests(const std::vector<uint8_t>& bytes, size_t offset, std::unordered_set<uint64_t>& out) {
    // A tail under 8 bytes is ignored: from offset 16, 30 bytes yield one digest.
    for (size_t at = offset; at + 8 <= bytes.size(); at += 8)
        out.insert(load_le64(bytes.data() + at));
}

} // namespace zelk::nvn
