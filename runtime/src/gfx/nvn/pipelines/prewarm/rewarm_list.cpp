/*
 * Loads and saves a binary list of 64-bit digests and turns two text settings into a yes or no and
 * a thread count. The caller must set the list's identity before reading, because a file written
 * for another identity is ignored. A file that is missing, too short or of another format also
 * leaves the set empty.
 */
#include "gfx/nvn/pipelines/prewarm/rewarm_list.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/byte_order.h"
#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/pipelines/prewarm/list_files.h"
#include "kernel/host_sched_policy.h"

namespace zelk::nvn {

namespace {
constexpr char kRewarmMagic[8] = {'N', 'X', 'P', 'K', 'R', 'W', 'R', 'M'};
// Magic (8 bytes), version (4) and identity (64) put the first digest at byte 76.
constexpr size_t kIdentityBytes = 64, kDigestsAt = 12 + kIdentityBytes;
} // namespace

void read_rewarm_list(const std::string& path, RewarmList& list) {
    list.digests.clear();
    std::vector<uint8_t> bytes;
    if (!read_file_bytes(path, bytes)) return;
    if (bytes.size() < kDigestsAt || std::memcmp(bytes.data(), kRewarmMagic, 8) != 0 ||
        load_le32(bytes.data() + 8) != 1)
        return;
    const std::string stored = text_field(bytes.data() + 12, kIdentityBytes);
    if (stored != list.identity) {
        log_message(
            LOG_INFO, "nvn.prewarm",
            "cache rewarm: the GPU or driver build changed since the last list (%s, now %s): it starts over",
            stored.c_str(), list.identity.c_str());
        return;
    }
    read_digests(bytes, kDigestsAt, list.digests);
}

bool write_rewarm_list(const std::string& path, RewarmList& list) {
    std::vector<uint8_t> out(kRewarmMagic, kRewarmMagic + 8);
    put_u32(out, 1);
    put_text_field(out, list.identity, kIdentityBytes);
    for (uint64_t d : list.digests)
        put_u64(out, d);
    // A failed write leaves dirty as it was, so the caller can still see that the list needs
    // saving.
    if (!replace_file_contents(path, out.data(), out.size())) return false;
    list.dirty = false;
    return true;
}

bool cache_rewarm_enabled(size_t left_out) {
    const std::string v = to_lower_ascii(get_string("nvn", "cache_rewarm", "auto"));
    if (v == "auto" || v.empty()) return left_out != 0;
    // Any other word, even a misspelt one, turns the rewarm on.
    return !(v == "false" || v == "0" || v == "off" || v == "no");
}

int rewarm_threads_for(const std::string& text, int hardware) {
    const std::string v = to_lower_ascii(text);
    if (v.empty()) return 1;
    // A quarter of the threads, from 1 to 8: 16 gives 4, 3 gives 1, and 36 gives 8 where the
    // division would give 9.
    if (v == "auto") return hardware >= 36 ? 8 : std::max(1, hardware / 4);
    char* end = nullptr;
    // Parsing stops at the first character that is not a digit, so "4x" counts as 4.
    const long n = std::strtol(v.c_str(), &end, 10);
    if (end == v.c_str() || n < 1) {
        log_message(LOG_WARN, "nvn.prewarm",
                    "[nvn] cache_rewarm_threads = %s is not auto or a number from 1: 1 is used",
                    text.c_str());
        return 1;
    }
    return n > 16 ? 16 : int(n);
}

int rewarm_threads() {
    static const int n =
        rewarm_threads_for(get_string("nvn", "cache_rewarm_threads", "1"), kernel::hardware_threads());
    return n;
}

} // namespace zelk::nvn
