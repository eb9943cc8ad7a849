/*
 * Turns a save's metadata into "key = value" text and back. The writer puts a fixed first line
 * ahead of the keys, and the reader refuses text without it. Values are parsed by strict helpers
 * that reject stray characters and overflow, and one bad value for a known key fails the whole
 * parse. The result is built in a local copy, so the caller's struct changes only on success.
 */
#include "services/save/save_meta.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/config.h"

namespace zelk::services {

namespace {

constexpr const char* kFirstLine = "# Tervalis save data 1";

std::string hex(uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

// Takes 1 to 16 digits of either case, which is as much as 64 bits hold. *out is written only on
// success.
bool parse_hex(const std::string& text, uint64_t* out) {
    if (text.empty() || text.size() > 16) return false;
    uint64_t v = 0;
    for (char c : text) {
        int d = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (d < 0) return false;
        v = (v << 4) | static_cast<uint64_t>(d);
    }
    *out = v;
    return true;
}

bool parse_dec(const std::string& text, uint64_t* out) {
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t next = v * 10 + static_cast<uint64_t>(c - '0');
        // A wrapped product no longer divides back to v. For 18446744073709551616 the last step
        // has v = 1844674407370955161 and next = 0, so the text is refused.
        if (next / 10 != v) return false;
        v = next;
    }
    *out = v;
    return true;
}

// Tries the seven named types first, then the numeric form: "type-9" gives 9, while "type-256" and
// unknown names give -1.
int type_from_name(const std::string& name) {
    for (int i = 0; i < 7; ++i)
        if (save_type_name(static_cast<SaveDataType>(i)) == name) return i;
    if (name.rfind("type-", 0) == 0) {
        uint64_t v = 0;
        if (parse_dec(name.substr(5), &v) && v < 256) return static_cast<int>(v);
    }
    return -1;
}

} // namespace

std::string format_save_meta(const SaveMeta& m) {
    std::ostringstream out;
    // The user id is two fixed 16-digit halves with no separator, which the parser splits by
    // position. rank is widened because a uint8_t would be streamed as a character.
    out << kFirstLine << "\n"
        << "program_id = " << hex(m.attribute.program_id) << "\n"
        << "type = " << save_type_name(m.attribute.type) << "\n"
        << "user_id = " << hex(m.attribute.user_id[0]) << hex(m.attribute.user_id[1]) << "\n"
        << "save_data_id = " << hex(m.attribute.save_data_id) << "\n"
        << "rank = " << unsigned(m.attribute.rank) << "\n"
        << "index = " << m.attribute.index << "\n"
        << "owner_id = " << hex(m.owner_id) << "\n"
        << "size = " << m.size << "\n"
        << "journal_size = " << m.journal_size << "\n"
        << "generation = " << m.generation << "\n"
        << "committed = " << m.committed_unix << "\n";
    return out.str();
}

bool parse_save_meta(const std::string& text, SaveMeta* meta) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line)) return false;
    // Accepts a first line saved with CRLF endings, since getline leaves the carriage return in
    // place.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line != kFirstLine) return false;
    SaveMeta m;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        // Blank lines and others without "=" are skipped. A key that is absent keeps its default,
        // and of a repeated key the last value stays.
        if (eq == std::string::npos) continue;
        const std::string key(trim_ini(std::string_view(line).substr(0, eq)));
        const std::string value(trim_ini(std::string_view(line).substr(eq + 1)));
        uint64_t v = 0;
        // Starts true so that an unknown key falls through the chain without failing the parse.
        bool ok = true;
        if (key == "program_id")
            ok = parse_hex(value, &m.attribute.program_id);
        else if (key == "type") {
            const int t = type_from_name(value);
            ok = t >= 0;
            if (ok) m.attribute.type = static_cast<SaveDataType>(t);
        } else if (key == "user_id") {
            ok = value.size() == 32 && parse_hex(value.substr(0, 16), &m.attribute.user_id[0]) &&
                 parse_hex(value.substr(16), &m.attribute.user_id[1]);
        } else if (key == "save_data_id")
            ok = parse_hex(value, &m.attribute.save_data_id);
        else if (key == "rank") {
            // The range is checked before the cast, which would turn 256 into 0. When the check
            // fails, the narrowed value is dropped along with m.
            ok = parse_dec(value, &v) && v < 256;
            m.attribute.rank = static_cast<uint8_t>(v);
        } else if (key == "index") {
            ok = parse_dec(value, &v) && v < 65536;
            m.attribute.index = static_cast<uint16_t>(v);
        } else if (key == "owner_id")
            ok = parse_hex(value, &m.owner_id);
        else if (key == "size")
            ok = parse_dec(value, &m.size);
        else if (key == "journal_size")
            ok = parse_dec(value, &m.journal_size);
        else if (key == "generation")
            ok = parse_dec(value, &m.generation);
        else if (key == "committed") {
            ok = parse_dec(value, &v);
            m.committed_unix = static_cast<int64_t>(v);
        }
        if (!ok) return false;
    }
    *meta = m;
    return true;
}

bool read_save_meta(const std::string& path, SaveMeta* meta) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    // An empty file leaves the text empty, which the parser then refuses for want of a first line.
    text << in.rdbuf();
    return parse_save_meta(text.str(), meta);
}

} // namespace zelk::services
