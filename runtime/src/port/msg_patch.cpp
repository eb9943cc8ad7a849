/*
 * Adds one quit-prompt message to the game's system message files as they are loaded. The
 * registered edit unpacks a zstd file if needed, has add_msbt_messages build a new file in memory,
 * packs it again and replaces the loaded data. The builder checks everything it relies on first,
 * then writes each section anew with one more entry, mostly copied from the message labelled
 * MID_Sys_Yes. An empty result leaves the file as it was, and an error text tells a refusal from a
 * file with nothing to do. A counter of patched files tells other code whether the message is
 * available.
 */
#include "port/msg_patch.h"

#include "core/log.h"
#include "services/fs/file_edits.h"

#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace zelk::port {
namespace {

constexpr const char* kCat = "qorn.msg";
constexpr uint64_t kMaxPlain = 0x4000000;
constexpr size_t kMaxEntry = 64, kMaxRecord = 256;
constexpr const char* kQuitText = "Quit the game?\nProgress since your last save will be lost.";
constexpr const char* kQuitTextZh = "要退出游戏吗？\n上次存档之后的进度将会丢失。";

std::atomic<uint64_t> g_files{0};

// Reads in the file's byte order; a read past the end sets `failed` and gives 0.
struct Reader {
    const uint8_t* p;
    size_t n;
    bool be;
    bool failed = false;
    uint32_t u32(size_t at) {
        // Testing at > n first keeps n - at from wrapping. The failed flag is never cleared, so a
        // caller can make many reads and test it once at the end.
        if (at > n || n - at < 4) return failed = true, 0;
        const uint8_t* b = p + at;
        return be ? uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]
                  : uint32_t(b[3]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0];
    }
    uint16_t u16(size_t at) {
        if (at > n || n - at < 2) return failed = true, 0;
        const uint8_t* b = p + at;
        return be ? uint16_t(b[0] << 8 | b[1]) : uint16_t(b[1] << 8 | b[0]);
    }
    bool span(size_t at, size_t len) {
        if (at > n || n - at < len) return failed = true, false;
        return true;
    }
};

struct Writer {
    std::vector<uint8_t> out;
    bool be;
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(uint8_t(v >> (be ? 24 - 8 * i : 8 * i)));
    }
    void u16(uint16_t v) {
        for (int i = 0; i < 2; ++i)
            out.push_back(uint8_t(v >> (be ? 8 - 8 * i : 8 * i)));
    }
    void bytes(const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); }
    // Overwrites four bytes that are already written; sizes and offsets known only later are
    // filled in this way.
    void set_u32(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out[at + size_t(i)] = uint8_t(v >> (be ? 24 - 8 * i : 8 * i));
    }
};

struct Section {
    std::string name;
    size_t data = 0, size = 0;
};
struct Label {
    std::string name;
    uint32_t index = 0;
};

// Picks a label's bucket, with the sum wrapping at 32 bits. "AB" gives 65 * 1170 + 66 = 76116,
// which in a table of 101 buckets is bucket 63.
uint32_t label_hash(const std::string& name) {
    uint32_t h = 0;
    for (unsigned char c : name)
        h = h * 1170u + c;
    return h;
}

void append_hex(std::string* text, const uint8_t* p, size_t n) {
    char buf[8];
    for (size_t i = 0; i < n; ++i)
        std::snprintf(buf, sizeof buf, " %02x", p[i]), *text += buf;
}

// The quit text in the file's encoding (1 UTF-16, 2 UTF-32, else UTF-8), with its terminator.
void encode_text(Writer& w, const char* utf8, uint8_t encoding) {
    const auto* s = reinterpret_cast<const unsigned char*>(utf8);
    if (encoding != 1 && encoding != 2) {
        w.bytes(s, std::strlen(utf8) + 1);
        return;
    }
    for (size_t i = 0; s[i];) {
        uint32_t cp = s[i];
        int extra = cp >= 0xF0 ? 3 : cp >= 0xE0 ? 2 : cp >= 0xC0 ? 1 : 0;
        // Strips the length bits from the lead byte. For the bytes E8 A6 81, extra is 2, the mask
        // is 0x0F and cp starts as 8; the two following bytes then make it 0x226 and 0x8981.
        if (extra) cp &= 0x3Fu >> extra;
        ++i;
        // The test of s[i] stops at the terminator if a sequence is cut short.
        for (int k = 0; k < extra && s[i]; ++k, ++i)
            cp = cp << 6 | (s[i] & 0x3F);
        if (encoding == 2)
            w.u32(cp);
        else if (cp > 0xFFFF)
            w.u16(uint16_t(0xD800 + ((cp - 0x10000) >> 10))),
                w.u16(uint16_t(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        else
            w.u16(uint16_t(cp));
    }
    if (encoding == 2)
        w.u32(0);
    else
        w.u16(0);
}

// The offset fields of ATR1's records that point into its string area at P.
std::vector<size_t> offset_fields(Reader& r, size_t atr, size_t atr_size, uint32_t n, uint32_t s,
                                  size_t width) {
    std::vector<size_t> fields;
    // Offsets count from the start of the section's data, so the string area begins after the
    // 8-byte head and the n records: with 10 records of 8 bytes, at 88.
    const size_t area = size_t(n) * s + 8;
    // Records whose size is a multiple of 4 are searched at aligned positions only; others are
    // tried at every byte.
    const size_t step = s % 4 == 0 ? 4 : 1;
    for (size_t f = 0; f + 4 <= s;) {
        bool any = false, ok = true;
        for (uint32_t rec = 0; rec < n && ok; ++rec) {
            const uint32_t v = r.u32(atr + 8 + size_t(rec) * s + f);
            // 0 and all ones count as "no string" and neither support nor rule out the field.
            if (v == 0 || v == 0xFFFFFFFFu) continue;
            any = true;
            ok = v >= area && v < atr_size;
            // A string that is not the first must follow the terminator of the one before it, so
            // the width bytes ahead of it must be zero. This keeps ordinary numbers that happen to
            // fall in the range from passing as offsets.
            if (ok && v != area)
                for (size_t k = 1; k <= width && ok; ++k)
                    ok = r.p[atr + v - k] == 0;
        }
        // A field needs at least one real offset and no bad value in all records. In unaligned
        // records the search then jumps past its 4 bytes, so that no overlapping field is accepted
        // and moved twice.
        if (any && ok) {
            fields.push_back(f);
            if (s % 4 != 0) {
                f += 4;
                continue;
            }
        }
        f += step;
    }
    return fields;
}

// Holds the parsed file while it is rebuilt. The section pointers refer to elements of sections,
// so that vector must not change once they are set. n is the old message count throughout, and
// anchor is the index of the message whose entries are copied.
struct Msbt {
    Reader r{nullptr, 0, false};
    std::vector<Section> sections;
    const Section *lbl = nullptr, *atr = nullptr, *tsy = nullptr, *txt = nullptr, *ato = nullptr;
    std::vector<Label> labels;
    uint32_t buckets = 0, n = 0, anchor = 0, record = 0;
    uint8_t encoding = 0;
    std::vector<size_t> fields;
    bool other_hash = false; // a label lies outside the bucket of its hash
};

bool read_labels(Msbt& m) {
    Reader& r = m.r;
    const size_t base = m.lbl->data, end = m.lbl->data + m.lbl->size;
    m.buckets = r.u32(base);
    // Makes sure that the whole table of 8-byte bucket entries, a count and an offset each, lies
    // inside the section before the loop reads it.
    if (r.failed || m.lbl->size < 4 || (m.lbl->size - 4) / 8 < m.buckets) return false;
    for (uint32_t b = 0; b < m.buckets; ++b) {
        const uint32_t count = r.u32(base + 4 + 8 * size_t(b));
        size_t at = base + r.u32(base + 8 + 8 * size_t(b));
        for (uint32_t k = 0; k < count; ++k) {
            // An entry is a length byte, the name and a 4-byte index. The test at >= end comes
            // first so that the length byte may be read; "MID_Sys_Yes" has 11 characters and takes
            // 16 bytes.
            if (at >= end || at + 1 + r.p[at] + 4 > end) return false;
            const size_t len = r.p[at];
            Label l{std::string(reinterpret_cast<const char*>(r.p + at + 1), len), r.u32(at + 1 + len)};
            if (label_hash(l.name) % m.buckets != b) m.other_hash = true;
            m.labels.push_back(std::move(l));
            at += 1 + len + 4;
        }
    }
    return !r.failed;
}

// Handles sections without a known layout by testing whether their size works out to one equal
// entry a message. If so, the anchor's entry is appended for the new message, which gets the last
// index. n must not be 0 here, as the sizes are divided by it.
void write_other(Msbt& m, Writer& w, const Section& s, std::string* notes) {
    Reader& r = m.r;
    const uint8_t* d = r.p + s.data;
    const size_t z = s.size, n = m.n;
    auto fits = [&](size_t head, size_t e) { return e >= 1 && e <= kMaxEntry && (z - head) == e * n; };
    auto note = [&](const char* form, size_t e) {
        *notes += " " + s.name + form + std::to_string(e) + " bytes a message, MID_Sys_Yes's copied;";
    };
    // The layouts with a count are tried first. With 4 messages and 8 bytes that start with the
    // number 4, this reads a count and 1-byte entries; the plain test further down would also fit,
    // as 2-byte entries, and would leave the count at 4.
    if (z >= 4 && r.u32(s.data) == n && fits(4, (z - 4) / n)) {
        const size_t e = (z - 4) / n;
        w.u32(uint32_t(n + 1)), w.bytes(d + 4, z - 4), w.bytes(d + 4 + m.anchor * e, e);
        note(": a count and ", e);
    } else if (z >= 2 && r.u16(s.data) == n && fits(2, (z - 2) / n)) {
        const size_t e = (z - 2) / n;
        w.u16(uint16_t(n + 1)), w.bytes(d + 2, z - 2), w.bytes(d + 2 + m.anchor * e, e);
        note(": a 16-bit count and ", e);
    } else if (fits(0, z / n)) {
        const size_t e = z / n;
        w.bytes(d, z), w.bytes(d + m.anchor * e, e);
        note(": ", e);
    } else {
        w.bytes(d, z);
        char buf[160];
        std::snprintf(buf, sizeof buf,
                      " %s: %zu bytes, not one entry a message (%u messages), copied as it is; it starts",
                      s.name.c_str(), z, m.n);
        *notes += buf;
        // The first 16 bytes go into the log notes, so the layout of an unknown section can be
        // studied from there.
        append_hex(notes, d, std::min<size_t>(z, 16));
        *notes += ";";
    }
}

// Builds one section's data; false with *error on a label that does not fit its length byte.
bool write_section(Msbt& m, Writer& w, const Section& s, bool chinese, std::string* error,
                   std::string* notes) {
    Reader& r = m.r;
    const uint8_t* d = r.p + s.data;
    const uint32_t n = m.n;
    // Sections are compared by address, not by name, so a second section with the same name is
    // handled by write_other.
    if (&s == m.lbl) {
        // The table is rebuilt with the same number of buckets, since a changed number would move
        // every label. Labels keep their order within a bucket, and the new one comes last in its
        // own.
        std::vector<std::vector<const Label*>> buckets(m.buckets);
        for (const Label& l : m.labels)
            buckets[label_hash(l.name) % m.buckets].push_back(&l);
        w.u32(m.buckets);
        // The first label follows the count and the bucket table. Each label then takes its name
        // length plus 5 bytes, for the length byte and the index.
        uint32_t offset = 4 + 8 * m.buckets;
        for (const auto& b : buckets) {
            w.u32(uint32_t(b.size())), w.u32(offset);
            for (const Label* l : b)
                offset += uint32_t(l->name.size()) + 5;
        }
        for (const auto& b : buckets)
            for (const Label* l : b) {
                if (l->name.size() >= 256) return *error = "label too long", false;
                w.out.push_back(uint8_t(l->name.size()));
                w.bytes(reinterpret_cast<const uint8_t*>(l->name.data()), l->name.size());
                w.u32(l->index);
            }
    } else if (&s == m.atr) {
        const uint32_t size = m.record;
        const size_t start = w.out.size() + 8;
        w.u32(n + 1), w.u32(size);
        w.bytes(d + 8, size_t(n) * size);
        w.bytes(d + 8 + size_t(m.anchor) * size, size);
        // One more record moves the string area back by one record, so each offset grows by the
        // record size: with 10 records of 8 bytes, 88 becomes 96. The loop includes record n, the
        // anchor's copy, which therefore shares the anchor's strings.
        for (uint32_t rec = 0; rec <= n; ++rec)
            for (size_t f : m.fields) {
                const size_t at = start + size_t(rec) * size + f;
                Reader v{w.out.data(), w.out.size(), w.be};
                const uint32_t value = v.u32(at);
                if (value != 0 && value != 0xFFFFFFFFu) w.set_u32(at, value + size);
            }
        const size_t area = size_t(n) * size + 8;
        w.bytes(d + area, s.size - area);
    } else if (&s == m.tsy) {
        w.bytes(d, s.size), w.bytes(d + 4 * size_t(m.anchor), 4);
    } else if (&s == m.txt) {
        const size_t start = w.out.size();
        w.u32(n + 1);
        // The longer offset table pushes the old texts back by 4 bytes. With two messages the
        // first text moves from offset 12 to 16.
        for (uint32_t i = 0; i < n; ++i)
            w.u32(r.u32(s.data + 4 + 4 * size_t(i)) + 4);
        const size_t reserved = w.out.size();
        w.u32(0);
        w.bytes(d + 4 + 4 * size_t(n), s.size - 4 - 4 * size_t(n));
        // The slot is filled in just before the text is written, when the output's end is exactly
        // where the new text will start.
        w.set_u32(reserved, uint32_t(w.out.size() - start));
        encode_text(w, chinese ? kQuitTextZh : kQuitText, m.encoding);
    } else if (&s == m.ato) {
        w.bytes(d, s.size);
    } else {
        write_other(m, w, s, notes);
    }
    return true;
}

} // namespace

// Returns the new file, or an empty vector if nothing was built. An empty error then means that
// the file simply does not concern us, such as one without the anchor label; otherwise error holds
// the reason. notes is only appended to.
std::vector<uint8_t> add_msbt_messages(const uint8_t* bytes, size_t size, bool chinese, std::string* error,
                                       std::string* notes) {
    error->clear();
    if (size < 32 || std::memcmp(bytes, "MsgStdBn", 8) != 0)
        return *error = "not an MSBT file", std::vector<uint8_t>();
    Msbt m;
    // The byte-order mark FE FF means big-endian; any other value is read as little-endian. The
    // output keeps the same order.
    m.r = Reader{bytes, size, bytes[8] == 0xFE && bytes[9] == 0xFF};
    Reader& r = m.r;
    m.encoding = bytes[0x0C];
    const uint16_t count = r.u16(0x0E);
    size_t at = 0x20;
    for (uint16_t i = 0; i < count; ++i) {
        if (at > size || size - at < 16) return *error = "section past the end", std::vector<uint8_t>();
        const size_t data_size = r.u32(at + 4);
        if (size - at - 16 < data_size) return *error = "section past the end", std::vector<uint8_t>();
        m.sections.push_back({std::string(reinterpret_cast<const char*>(bytes + at), 4), at + 16, data_size});
        // Sections start on 16-byte boundaries: one at 0x20 with 0x25 bytes of data ends at 0x55,
        // and the next starts at 0x60. This can step past the end of the file, which is why the
        // loop tests at > size.
        at = (at + 16 + data_size + 15) & ~size_t(15);
    }
    // The pointers are taken in a second pass because adding to sections may move its elements.
    // The first section of each name wins.
    for (const Section& s : m.sections) {
        const Section** slot = s.name == "LBL1"   ? &m.lbl
                               : s.name == "ATR1" ? &m.atr
                               : s.name == "TSY1" ? &m.tsy
                               : s.name == "TXT2" ? &m.txt
                               : s.name == "ATO1" ? &m.ato
                                                  : nullptr;
        if (slot && !*slot) *slot = &s;
    }
    if (!m.lbl || !m.txt) return *error = "no LBL1 or TXT2", std::vector<uint8_t>();
    const bool read_ok = read_labels(m);
    m.n = m.txt->size >= 4 ? r.u32(m.txt->data) : 0;
    if (m.buckets == 0 || !read_ok || m.n == 0 || m.labels.empty()) return {};
    bool anchor = false;
    for (const Label& l : m.labels) {
        if (l.name == kQuitMessageLabel) return *error = "ours already there", std::vector<uint8_t>();
        if (l.name == "MID_Sys_Yes") m.anchor = l.index, anchor = true;
    }
    if (!anchor) return {};
    const uint64_t n = m.n;
    // With another hash the rebuilt table would put labels in buckets where a lookup does not
    // search for them. The test comes after the anchor's, so files without the anchor pass without
    // a warning.
    if (m.other_hash) return *error = "the label table uses another hash", std::vector<uint8_t>();
    // The anchor's index is used to copy its entries out of several sections, so it must name an
    // existing message.
    if (m.anchor >= n) return *error = "the anchor's index is out of range", std::vector<uint8_t>();
    if (m.atr) {
        const uint32_t records = m.atr->size >= 8 ? r.u32(m.atr->data) : 0;
        m.record = m.atr->size >= 8 ? r.u32(m.atr->data + 4) : 0;
        // n is 64 bits wide here, so the product cannot overflow. The size test also covers the
        // record copies in write_section.
        if (m.atr->size < 8 || records != n || m.record > kMaxRecord || m.atr->size < n * m.record + 8)
            return *error = "ATR1 does not have one record a message", std::vector<uint8_t>();
        const uint64_t area_start = n * m.record + 8;
        if (m.atr->size > area_start) {
            const size_t width = m.encoding == 1 ? 2 : m.encoding == 2 ? 4 : 1;
            m.fields = offset_fields(r, m.atr->data, m.atr->size, m.n, m.record, width);
            const size_t area = m.atr->size - size_t(area_start);
            // If no field is known to hold the offsets, they cannot be corrected after the move,
            // so the file is given up. The error shows up to three records and the start of the
            // area.
            if (m.fields.empty()) {
                char buf[200];
                std::snprintf(buf, sizeof buf,
                              "ATR1's string area: no record field points into it (%u records of %u bytes, "
                              "area %zu bytes;",
                              m.n, m.record, area);
                *error = buf;
                for (uint32_t rec = 0; rec < std::min<uint32_t>(m.n, 3); ++rec) {
                    *error += " record";
                    append_hex(error, bytes + m.atr->data + 8 + size_t(rec) * m.record,
                               std::min<size_t>(m.record, 24));
                    *error += ";";
                }
                *error += " area";
                append_hex(error, bytes + m.atr->data + area_start, std::min<size_t>(area, 32));
                *error += ")";
                return {};
            }
            *notes += " ATR1: " + std::to_string(m.record) + "-byte records, string area of " +
                      std::to_string(area) + " bytes, " + std::to_string(m.fields.size()) +
                      " offset field(s) moved;";
        }
    }
    if (m.tsy && m.tsy->size != n * 4)
        return *error = "TSY1 is not one entry a message", std::vector<uint8_t>();
    if (m.txt->size < n * 4 + 4) return *error = "TXT2 too short", std::vector<uint8_t>();
    // Indexes count from 0, so the old message count is the new message's index. The label must be
    // in the list before LBL1 is written, while m.n keeps the old count for the copies.
    m.labels.push_back({kQuitMessageLabel, m.n});

    Writer w{{}, r.be};
    // No section is added, so the file head can be copied as it is; only the file size at 0x12 is
    // changed, at the end.
    w.bytes(bytes, 32);
    for (const Section& s : m.sections) {
        const size_t header = w.out.size();
        w.bytes(reinterpret_cast<const uint8_t*>(s.name.data()), 4);
        w.u32(0);
        w.out.insert(w.out.end(), 8, 0);
        if (!write_section(m, w, s, chinese, error, notes)) return {};
        // The section size leaves out its 16-byte header and the padding, so it is set before the
        // padding is added.
        w.set_u32(header + 4, uint32_t(w.out.size() - header - 16));
        while (w.out.size() % 16)
            w.out.push_back(0xAB);
    }
    w.set_u32(0x12, uint32_t(w.out.size()));
    // Catches a failed read in any step above, including those made while writing, and throws the
    // whole output away.
    if (r.failed) return *error = "a read went past the end", std::vector<uint8_t>();
    return std::move(w.out);
}

// The slash in the endings demands the exact file name: "/msg/a/system.msbt" matches and
// "/msg/a/mysystem.msbt" does not. Case matters, and a null path matches nothing.
bool is_system_msbt(const char* path) {
    const std::string_view p(path ? path : "");
    auto ends = [&](std::string_view s) {
        return p.size() >= s.size() && p.substr(p.size() - s.size()) == s;
    };
    return p.size() >= 5 && p.substr(0, 5) == "/msg/" && (ends("/system.msbt") || ends("/system.msbt.zst"));
}

void patch_msg_file(services::fs::FileEditContext* ctx, void*) {
    std::string path = ctx->path ? ctx->path : "";
    std::transform(path.begin(), path.end(), path.begin(),
                   [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    // The path is in lower case by now, and "zh" anywhere in it selects the Chinese text; all
    // other languages get the English one.
    const bool chinese = path.find("zh") != std::string::npos;
    const uint8_t* bytes = ctx->data;
    size_t size = ctx->size;
    const bool compressed =
        size >= 4 && bytes[0] == 0x28 && bytes[1] == 0xB5 && bytes[2] == 0x2F && bytes[3] == 0xFD;
    std::vector<uint8_t> plain;
    if (compressed) {
        // The output buffer is sized from the frame's own header, so a frame without a size, or
        // with more than 64 MiB, is refused before memory is reserved.
        const unsigned long long content = ZSTD_getFrameContentSize(bytes, size);
        if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR || content > kMaxPlain)
            return log_message(LOG_WARN, kCat, "%s: zstd frame without a size: left alone", path.c_str());
        plain.resize(size_t(content));
        const size_t got = ZSTD_decompress(plain.data(), plain.size(), bytes, size);
        if (ZSTD_isError(got) || got != plain.size())
            return log_message(LOG_WARN, kCat, "%s: does not decompress: left alone", path.c_str());
        // From here bytes points into plain, which must stay alive and unchanged until the new
        // file is built.
        bytes = plain.data();
        size = plain.size();
    }
    std::string error, notes;
    std::vector<uint8_t> out = add_msbt_messages(bytes, size, chinese, &error, &notes);
    if (out.empty()) {
        if (!error.empty() && error != "not an MSBT file")
            log_message(LOG_WARN, kCat, "%s: our messages not added (%s)", path.c_str(), error.c_str());
        return;
    }
    // A file that came compressed is handed back compressed, so its form matches what was loaded.
    if (compressed) {
        std::vector<uint8_t> packed(ZSTD_compressBound(out.size()));
        const size_t n = ZSTD_compress(packed.data(), packed.size(), out.data(), out.size(), 3);
        if (ZSTD_isError(n))
            return log_message(LOG_WARN, kCat, "%s: does not compress again: left alone", path.c_str());
        packed.resize(n);
        out.swap(packed);
    }
    const size_t loaded = ctx->size;
    ctx->replace(ctx, out.data(), out.size());
    // fetch_add returns the count before the addition, so only the first patched file is logged,
    // until reset_messages_added sets the count back to 0.
    if (g_files.fetch_add(1) == 0)
        log_message(LOG_INFO, kCat,
                    "%s: our messages added (%llu -> %zu bytes; other sections:%s); the other languages' "
                    "files get them too",
                    path.c_str(), static_cast<unsigned long long>(loaded), out.size(),
                    notes.empty() ? " none" : notes.c_str());
}

// Success is remembered and later calls return at once; after a failure a later call tries again.
// The warning appears only if file lookups had already begun.
bool register_msg_patch() {
    static std::atomic<bool> registered{false};
    if (registered.load()) return true;
    if (services::fs::register_file_edit("messages", is_system_msbt, patch_msg_file, nullptr))
        return registered = true;
    if (services::fs::file_edit_lookups_begun())
        log_message(LOG_WARN, kCat,
                    "too late to add our messages: the System menu's Quit Game uses the overlay's prompt");
    return false;
}

// Turns true when a file has really been replaced, not when the edit is registered.
bool messages_added() {
    return g_files.load() > 0;
}
void reset_messages_added() {
    g_files.store(0);
}

} // namespace zelk::port
