/*
 * Turns two [diag] settings into armed trace hooks. Arming parses the site list and installs one
 * mid-function hook per address, each with its own hit counter. If at least one hook took, the
 * peek list is registered as a function that parses its setting when first called. Both parsers
 * share one splitter and drop a bad piece without rejecting the rest.
 */
#include "diag/trace_sites.h"

#include "core/config.h"
#include "core/log.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace zelk::diag {

namespace {

// Runs of separators yield no empty piece, so callers may read piece[0]: "0x10,, 0x20" gives two
// pieces.
std::vector<std::string> split_pieces(const std::string& text) {
    std::vector<std::string> out;
    std::string piece;
    for (char c : text) {
        if (c == ',' || c == ' ' || c == '\t') {
            if (!piece.empty()) out.push_back(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (!piece.empty()) out.push_back(piece);
    return out;
}

// A whole piece as a number with automatic base; false when anything is left over.
bool parse_signed(const char* text, int64_t* out) {
    // A bare "sp" arrives here as empty text and means offset 0.
    if (*text == 0) {
        *out = 0;
        return true;
    }
    char* end = nullptr;
    // strtoll sets errno on failure but does not clear it on success.
    errno = 0;
    const long long v = std::strtoll(text, &end, 0);
    if (errno || *end) return false;
    *out = v;
    return true;
}

const std::vector<TracePeekItem>& peek_list() {
    // Parsed once, at the first call, and kept for the life of the process.
    static const std::vector<TracePeekItem>* list =
        new std::vector<TracePeekItem>(parse_trace_peek(get_string("diag", "trace_peek", "")));
    return *list;
}

} // namespace

std::vector<uint64_t> parse_trace_sites(const std::string& text) {
    std::vector<uint64_t> out;
    for (const std::string& piece : split_pieces(text)) {
        // strtoull accepts a minus sign and wraps, so "-1" would become the highest address.
        if (piece[0] == '-') continue;
        char* end = nullptr;
        errno = 0;
        const unsigned long long v = std::strtoull(piece.c_str(), &end, 0);
        if (errno || *end || v == 0) continue;
        out.push_back(v);
    }
    return out;
}

std::vector<TracePeekItem> parse_trace_peek(const std::string& text) {
    std::vector<TracePeekItem> out;
    for (const std::string& piece : split_pieces(text)) {
        if (piece.size() < 2) continue;
        TracePeekItem item;
        if (piece.compare(0, 2, "sp") == 0) {
            item.reg = 31;
            if (!parse_signed(piece.c_str() + 2, &item.offset)) continue;
        } else if (piece[0] == 'x') {
            // For "x19+0x10" sign is 3, reg becomes "19" and the offset text "+0x10" gives 16.
            const size_t sign = piece.find_first_of("+-");
            const std::string reg = piece.substr(1, sign == std::string::npos ? std::string::npos : sign - 1);
            if (reg.empty() || reg.size() > 2 || reg.find_first_not_of("0123456789") != std::string::npos)
                continue;
            item.reg = std::atoi(reg.c_str());
            // Two digits reach 99, so 32 to 99 are dropped here; "x31" passes and equals "sp".
            if (item.reg >= 32) continue;
            if (sign != std::string::npos && !parse_signed(piece.c_str() + sign, &item.offset)) continue;
        } else {
            continue;
        }
        out.push_back(item);
    }
    return out;
}

size_t arm_trace_sites() {
    static std::mutex once_lock;
    std::lock_guard<std::mutex> hold(once_lock);
    size_t armed = 0;
    for (uint64_t address : parse_trace_sites(get_string("diag", "trace_sites", ""))) {
        uint32_t* hits = new uint32_t(0); // the hook keeps it for the rest of the process
        if (add_midhook(address, trace_site_callback, hits))
            ++armed;
        else
            delete hits;
    }
    if (armed) {
        set_trace_peek_source(peek_list); // read at the first hit
        log_message(LOG_INFO, "trace", "%zu trace sites armed ([diag] trace_sites)", armed);
    }
    return armed;
}

} // namespace zelk::diag
