/*
 * Converts between the packed words of a HIPC message and HipcMessage. Parsing walks the sections
 * in their fixed order: header words, special header, X, A/B/W, raw data, receive list. Encoding
 * first runs check_hipc_layout_as, which rejects values too wide for their fields and computes the
 * sizes, then writes the same order into a scratch array and copies it out in one go. Both
 * directions take the leading padding from hipc_raw_padding, so they agree on where the raw data
 * starts.
 */
#include "ipc/hipc_message.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace zelk::ipc {
namespace {

// Words of the largest message the layout check lets through: header, special header with pid
// and 30 handles, 15 X, 45 A/B/W, 1023 raw words and 13 receive entries.
constexpr size_t kMaxMessageWords = 2 + 3 + 30 + 2 * 15 + 3 * 45 + 1023 + 2 * 13;

// The limits follow from how the fields are split: buffer addresses are 32 + 4 + 3 = 39 bits,
// A/B/W sizes 32 + 4 = 36 bits, and receive list addresses 32 + 16 = 48 bits.
constexpr uint64_t kBufferAddressLimit = uint64_t{1} << 39;
constexpr uint64_t kBufferSizeLimit = uint64_t{1} << 36;
constexpr uint64_t kReceiveAddressLimit = uint64_t{1} << 48;
constexpr uint32_t kMaxRawWords = 1023;

// The count must stay below 32, because shifting a 32-bit 1 by 32 is undefined.
constexpr uint32_t bits(uint32_t word, unsigned first, unsigned count) {
    return (word >> first) & ((1u << count) - 1u);
}

// Returning false lets a caller report and leave in one statement; a null error just drops the
// text.
bool fail(std::string* error, const char* text) {
    if (error) *error = text;
    return false;
}

// Word 0 holds the index in bits 0-3, address bits 36-38 in bits 6-8, address bits 32-35 in bits
// 12-15 and the size in bits 16-31. Address 0x1234567890 with size 0x100 and index 0 is stored as
// 0x01002040, 0x34567890.
XDescriptor read_x(const uint32_t* p) {
    XDescriptor d;
    d.index = bits(p[0], 0, 4);
    d.size = bits(p[0], 16, 16);
    d.address = uint64_t{p[1]} | uint64_t{bits(p[0], 12, 4)} << 32 | uint64_t{bits(p[0], 6, 3)} << 36;
    return d;
}

// The inverse of read_x. The masks would silently cut wide values, so the layout check has to come
// first.
void write_x(uint32_t* p, const XDescriptor& d) {
    p[0] = (d.index & 0xF) | uint32_t((d.address >> 36) & 0x7) << 6 |
           uint32_t((d.address >> 32) & 0xF) << 12 | (d.size & 0xFFFF) << 16;
    p[1] = uint32_t(d.address);
}

// Words 0 and 1 are the low halves of size and address; word 2 gathers the attribute and the upper
// bits of both. Address 0x1234567890 with attribute 1 and a size below 4 GiB gives word 2 =
// 0x20000005.
BufferDescriptor read_buffer(const uint32_t* p) {
    BufferDescriptor d;
    d.size = uint64_t{p[0]} | uint64_t{bits(p[2], 24, 4)} << 32;
    d.address = uint64_t{p[1]} | uint64_t{bits(p[2], 28, 4)} << 32 | uint64_t{bits(p[2], 2, 3)} << 36;
    d.attribute = bits(p[2], 0, 2);
    return d;
}

void write_buffer(uint32_t* p, const BufferDescriptor& d) {
    p[0] = uint32_t(d.size);
    p[1] = uint32_t(d.address);
    p[2] = (d.attribute & 0x3) | uint32_t((d.address >> 36) & 0x7) << 2 |
           uint32_t((d.size >> 32) & 0xF) << 24 | uint32_t((d.address >> 32) & 0xF) << 28;
}

} // namespace

// Clears every field but keeps the vectors' storage, so a message reused per thread parses
// without allocating.
void reset_hipc_message(HipcMessage& m) {
    m.type = 0;
    m.send_pid = false;
    m.pid = 0;
    m.copy_handles.clear();
    m.move_handles.clear();
    m.x.clear();
    m.a.clear();
    m.b.clear();
    m.w.clear();
    m.receive_flags = 0;
    m.receive_list.clear();
    m.raw.clear();
    m.size_table.clear();
    m.raw_padding = 0;
}

// pos never passes n, because each section is checked against n - pos before it is read; that also
// keeps the unsigned subtraction from wrapping. On failure, out may hold the sections parsed so
// far, so use it only when the result is true.
bool parse_hipc_message(const uint32_t* words, size_t n, HipcMessage& out, std::string* error) {
    reset_hipc_message(out);
    if (!words || n < 2) return fail(error, "message shorter than its 2-word header");
    const uint32_t w0 = words[0];
    const uint32_t w1 = words[1];
    out.type = uint16_t(w0 & 0xFFFF);
    size_t pos = 2;
    if (w1 >> 31) {
        if (n == 2) return fail(error, "special header announced but missing");
        const uint32_t special = words[2];
        pos = 3;
        if (special & 1) {
            if (n < 5) return fail(error, "pid announced but truncated");
            out.send_pid = true;
            out.pid = uint64_t{words[3]} | uint64_t{words[4]} << 32;
            pos = 5;
        }
        // Both counts are 4 bits wide, so at most 30 handles follow.
        const size_t copies = bits(special, 1, 4);
        const size_t moves = bits(special, 5, 4);
        if (n - pos < copies + moves) return fail(error, "copy/move handle list truncated");
        out.copy_handles.assign(words + pos, words + pos + copies);
        pos += copies;
        out.move_handles.assign(words + pos, words + pos + moves);
        pos += moves;
    }

    const size_t xs = bits(w0, 16, 4);
    if (n - pos < 2 * xs) return fail(error, "X descriptor list truncated");
    out.x.resize(xs);
    for (auto& d : out.x) {
        d = read_x(words + pos);
        pos += 2;
    }

    const size_t as = bits(w0, 20, 4), bs = bits(w0, 24, 4), ws = bits(w0, 28, 4);
    if (n - pos < 3 * (as + bs + ws)) return fail(error, "A/B/W descriptor list truncated");
    for (auto* list : {&out.a, &out.b, &out.w}) {
        const size_t count = list == &out.a ? as : list == &out.b ? bs : ws;
        list->resize(count);
        for (auto& d : *list) {
            d = read_buffer(words + pos);
            pos += 3;
        }
    }

    const size_t raw_words = bits(w1, 0, 10);
    // The padding depends on the words already consumed: for an aligned type, pos 2 is byte 8 and
    // needs 8 bytes, pos 5 is byte 20 and needs 12, pos 8 needs none.
    const uint32_t padding = hipc_raw_padding(out.type, uint32_t(pos));
    if (n - pos < raw_words) return fail(error, "raw data truncated: header size exceeds the words given");
    // Without this test the length computed below would wrap for a raw section smaller than its
    // padding.
    if (4 * raw_words < padding) return fail(error, "raw section shorter than its leading alignment padding");
    const auto* raw_start = reinterpret_cast<const uint8_t*>(words + pos) + padding;
    // Everything up to the end of the section is kept, trailing padding included. Encoding a
    // parsed aligned message therefore adds new trailing padding after the old.
    out.raw.assign(raw_start, raw_start + (4 * raw_words - padding));
    out.raw_padding = padding;
    pos += raw_words;

    out.receive_flags = bits(w1, 10, 4);
    const size_t entries = hipc_receive_entries(out.receive_flags);
    if (entries == 0) return true;
    if (n - pos < 2 * entries) return fail(error, "receive list truncated");
    out.receive_list.resize(entries);
    for (auto& e : out.receive_list) {
        e.address = uint64_t{words[pos]} | uint64_t{bits(words[pos + 1], 0, 16)} << 32;
        e.size = bits(words[pos + 1], 16, 16);
        pos += 2;
    }
    return true;
}

bool check_hipc_layout(const HipcMessage& m, HipcLayout& layout, std::string* error) {
    return check_hipc_layout_as(m, m.type, layout, error);
}

// layout_type decides only the padding; m.type is not consulted here. Passing guarantees that the
// message fits the encoder's scratch array.
bool check_hipc_layout_as(const HipcMessage& m, uint16_t layout_type, HipcLayout& layout,
                          std::string* error) {
    layout = HipcLayout{};
    if (m.x.size() > 15) return fail(error, "more than 15 X (pointer) descriptors");
    if (m.a.size() > 15) return fail(error, "more than 15 A (send) descriptors");
    if (m.b.size() > 15) return fail(error, "more than 15 B (receive) descriptors");
    if (m.w.size() > 15) return fail(error, "more than 15 W (exchange) descriptors");
    if (m.copy_handles.size() > 15) return fail(error, "more than 15 copy handles");
    if (m.move_handles.size() > 15) return fail(error, "more than 15 move handles");
    if (m.receive_flags > 15) return fail(error, "receive list flags above 4 bits");
    const uint32_t entries = hipc_receive_entries(m.receive_flags);
    // total_words is computed from the flags while the encoder walks the list itself, so the two
    // must agree or the copied length would be wrong.
    if (m.receive_list.size() != entries)
        return fail(error, "receive list entry count does not match its flags");
    for (const auto& d : m.x) {
        if (d.address >= kBufferAddressLimit) return fail(error, "X address above 39 bits");
        if (d.size > 0xFFFF) return fail(error, "X size above 16 bits");
        if (d.index > 15) return fail(error, "X index above 4 bits");
    }
    for (const auto* list : {&m.a, &m.b, &m.w}) {
        for (const auto& d : *list) {
            if (d.address >= kBufferAddressLimit) return fail(error, "A/B/W address above 39 bits");
            if (d.size >= kBufferSizeLimit) return fail(error, "A/B/W size above 36 bits");
            if (d.attribute > 3) return fail(error, "A/B/W attribute above 2 bits");
        }
    }
    for (const auto& e : m.receive_list) {
        if (e.address >= kReceiveAddressLimit) return fail(error, "receive list address above 48 bits");
        if (e.size > 0xFFFF) return fail(error, "receive list size above 16 bits");
    }

    // Sizes are compared in 64 bits so an oversized raw vector cannot wrap the word count.
    const uint64_t raw_bytes = (uint64_t{m.raw.size()} + 3) / 4 * 4;
    // Two-byte entries are rounded up to whole words: 3 entries are 6 bytes and take 2 words.
    const uint64_t table_words = (uint64_t{m.size_table.size()} * 2 + 3) / 4;
    layout.aligned = hipc_type_is_aligned(layout_type);
    // The 4 extra words are the 16 padding bytes, split between front and back. With the raw
    // section at word 2 and 20 raw bytes, 8 bytes go before and 8 after, giving 4 + 5 = 9 words.
    const uint64_t raw_words = (layout.aligned ? 4 : 0) + raw_bytes / 4 + table_words;
    if (raw_words > kMaxRawWords) return fail(error, "raw data above 1023 words (10-bit size field)");

    layout.special_header = m.send_pid || !m.copy_handles.empty() || !m.move_handles.empty();
    uint32_t offset = 2;
    if (layout.special_header)
        offset += 1 + (m.send_pid ? 2 : 0) + uint32_t(m.copy_handles.size() + m.move_handles.size());
    offset += uint32_t(2 * m.x.size() + 3 * (m.a.size() + m.b.size() + m.w.size()));
    layout.raw_offset = 4 * offset;
    layout.leading_padding = hipc_raw_padding(layout_type, offset);
    layout.trailing_padding = layout.aligned ? 16 - layout.leading_padding : 0;
    layout.raw_bytes = uint32_t(raw_bytes);
    layout.raw_words = uint32_t(raw_words);
    layout.receive_entries = entries;
    layout.total_words = offset + layout.raw_words + 2 * entries;
    return true;
}

size_t encode_hipc_message(const HipcMessage& m, uint32_t* out, size_t capacity, std::string* error) {
    return encode_hipc_message_as(m, m.type, m.type, out, capacity, error);
}

size_t encode_hipc_message_as(const HipcMessage& m, uint16_t layout_type, uint16_t written_type,
                              uint32_t* out, size_t capacity, std::string* error) {
    HipcLayout layout;
    if (!check_hipc_layout_as(m, layout_type, layout, error)) return 0;
    // The comma discards fail's false so that the function returns 0 words.
    if (layout.total_words > capacity) return fail(error, "output buffer too small"), 0;
    if (!out) return fail(error, "null output buffer"), 0;

    // Building in scratch keeps out unchanged until nothing can fail any more.
    std::array<uint32_t, kMaxMessageWords> scratch;
    uint32_t* w = scratch.data();
    // Zeroing first gives padding, rounding bytes and unused descriptor bits their 0, since the
    // code below skips over them.
    std::fill_n(w, layout.total_words, 0u);
    w[0] = written_type | uint32_t(m.x.size()) << 16 | uint32_t(m.a.size()) << 20 |
           uint32_t(m.b.size()) << 24 | uint32_t(m.w.size()) << 28;
    // The check capped raw_words at 1023 and the flags at 15, so neither spills into its
    // neighbour's bits.
    w[1] = layout.raw_words | m.receive_flags << 10 | uint32_t(layout.special_header) << 31;
    size_t pos = 2;
    if (layout.special_header) {
        w[pos++] = uint32_t(m.send_pid) | uint32_t(m.copy_handles.size()) << 1 |
                   uint32_t(m.move_handles.size()) << 5;
        if (m.send_pid) {
            w[pos++] = uint32_t(m.pid);
            w[pos++] = uint32_t(m.pid >> 32);
        }
        for (uint32_t h : m.copy_handles)
            w[pos++] = h;
        for (uint32_t h : m.move_handles)
            w[pos++] = h;
    }
    for (const auto& d : m.x) {
        write_x(w + pos, d);
        pos += 2;
    }
    for (const auto* list : {&m.a, &m.b, &m.w}) {
        for (const auto& d : *list) {
            write_buffer(w + pos, d);
            pos += 3;
        }
    }

    auto* raw = reinterpret_cast<uint8_t*>(w + pos);
    size_t at = layout.leading_padding;
    // An empty vector may return a null data pointer, which memcpy must not be given even for 0
    // bytes.
    if (!m.raw.empty()) std::memcpy(raw + at, m.raw.data(), m.raw.size());
    // Advances by the rounded size, so the table starts on a word boundary even when the raw data
    // does not end on one.
    at += layout.raw_bytes + layout.trailing_padding;
    for (uint16_t entry : m.size_table) {
        std::memcpy(raw + at, &entry, 2);
        at += 2;
    }
    // Jumps to the end of the section from its start, covering the rounding after an odd number of
    // table entries.
    pos += layout.raw_words;

    for (const auto& e : m.receive_list) {
        w[pos++] = uint32_t(e.address);
        w[pos++] = uint32_t((e.address >> 32) & 0xFFFF) | (e.size & 0xFFFF) << 16;
    }
    std::memcpy(out, w, 4 * size_t{layout.total_words});
    return layout.total_words;
}

} // namespace zelk::ipc
