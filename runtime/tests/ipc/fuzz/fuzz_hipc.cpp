// libFuzzer target over the HIPC reader and writer. The first byte picks the mode:
// even: the rest is a message in words; it is parsed, and a parsed message must encode (unless
// its padded raw data outgrows the 10-bit size), parse back to the same fields and re-encode to
// the same words. odd: the rest describes a message field by field, with counts and values
// beyond their widths; the writer must refuse it with a text and leave the buffer alone, or write
// a message that parses back to the same fields.
#include "ipc/cmif_message.h"
#include "ipc/hipc_message.h"
#include "ipc/tipc_message.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace zelk::ipc;

namespace {

constexpr size_t kCapacity = 1400;
constexpr uint32_t kFill = 0xABABABAB;

void check(bool ok) {
    if (!ok) std::abort();
}

// Every field except the raw bytes and the padding the reader skipped.
bool same_fields(const HipcMessage& a, const HipcMessage& b) {
    return a.type == b.type && a.send_pid == b.send_pid && (!a.send_pid || a.pid == b.pid) &&
           a.copy_handles == b.copy_handles && a.move_handles == b.move_handles && a.x == b.x && a.a == b.a &&
           a.b == b.b && a.w == b.w && a.receive_flags == b.receive_flags && a.receive_list == b.receive_list;
}

// `longer` is `shorter` followed by zero bytes only.
bool zero_extended(const std::vector<uint8_t>& shorter, const std::vector<uint8_t>& longer) {
    if (longer.size() < shorter.size()) return false;
    if (!std::equal(shorter.begin(), shorter.end(), longer.begin())) return false;
    for (size_t i = shorter.size(); i < longer.size(); ++i)
        if (longer[i]) return false;
    return true;
}

void touch_headers(const HipcMessage& m) {
    CmifInHeader cmif;
    read_cmif_in_header(m.raw, cmif);
    DomainInHeader domain;
    if (read_domain_in_header(m.raw, domain)) {
        domain_request_fits(domain, m.raw.size());
        for (size_t i = 0; i < domain.object_count; ++i)
            domain_input_object(m.raw, domain, i);
        read_u32_le(m.raw, 16 + size_t{domain.data_size});
    }
}

void parse_mode(const uint8_t* data, size_t size) {
    std::vector<uint32_t> words(std::min<size_t>(size / 4, 1024));
    if (!words.empty()) std::memcpy(words.data(), data, 4 * words.size());
    HipcMessage m1;
    std::string error;
    if (!parse_hipc_message(words.data(), words.size(), m1, &error)) {
        check(!error.empty());
        return;
    }
    touch_headers(m1);

    std::vector<uint32_t> w1(kCapacity, kFill);
    const size_t n1 = encode_hipc_message(m1, w1.data(), w1.size(), &error);
    if (n1 == 0) {
        // Only an aligned type can outgrow the size field: the writer pads 16 bytes in total.
        check(hipc_type_is_aligned(m1.type) && error == "raw data above 1023 words (10-bit size field)");
        for (uint32_t w : w1)
            check(w == kFill);
        return;
    }
    for (size_t i = n1; i < w1.size(); ++i)
        check(w1[i] == kFill);
    w1.resize(n1);

    HipcMessage m2;
    check(parse_hipc_message(w1.data(), w1.size(), m2, &error));
    check(same_fields(m1, m2));
    check(zero_extended(m1.raw, m2.raw));
    if (!hipc_type_is_aligned(m1.type)) check(m2.raw == m1.raw);

    // The re-parsed message, trimmed to the first raw data, writes the same words again.
    m2.raw.resize(m1.raw.size());
    std::vector<uint32_t> w2(kCapacity, 0);
    const size_t n2 = encode_hipc_message(m2, w2.data(), w2.size(), &error);
    check(n2 == n1 && std::equal(w1.begin(), w1.end(), w2.begin()));

    // Capacity one word short is refused without writing.
    std::vector<uint32_t> small(n1 - 1, kFill);
    check(encode_hipc_message(m1, small.data(), small.size(), &error) == 0 &&
          error == "output buffer too small");
    for (uint32_t w : small)
        check(w == kFill);
}

struct Reader {
    const uint8_t* p;
    size_t n;
    uint64_t take(unsigned bytes) {
        uint64_t v = 0;
        for (unsigned i = 0; i < bytes && n; ++i, --n)
            v |= uint64_t{*p++} << (8 * i);
        return v;
    }
    // Mostly in range, sometimes just past the width, sometimes anything.
    uint64_t value(unsigned bits) {
        const uint64_t pick = take(1) % 8;
        const uint64_t v = take(8);
        if (pick == 0) return (uint64_t{1} << bits) + (v & 3);
        if (pick == 1) return v;
        return bits >= 64 ? v : v & ((uint64_t{1} << bits) - 1);
    }
};

void build_mode(const uint8_t* data, size_t size) {
    Reader r{data, size};
    HipcMessage m;
    m.type = uint16_t(r.take(2));
    m.send_pid = r.take(1) & 1;
    m.pid = r.take(8);
    m.copy_handles.resize(r.take(1) % 18);
    m.move_handles.resize(r.take(1) % 18);
    for (auto& h : m.copy_handles)
        h = uint32_t(r.take(4));
    for (auto& h : m.move_handles)
        h = uint32_t(r.take(4));
    m.x.resize(r.take(1) % 18);
    for (auto& d : m.x)
        d = {r.value(39), uint32_t(r.value(16)), uint32_t(r.value(4))};
    for (auto* list : {&m.a, &m.b, &m.w}) {
        list->resize(r.take(1) % 18);
        for (auto& d : *list)
            d = {r.value(39), r.value(36), uint32_t(r.value(2))};
    }
    m.receive_flags = uint32_t(r.take(1) % 18);
    const uint64_t entries = r.take(1) & 1 ? hipc_receive_entries(m.receive_flags) : r.take(1) % 16;
    m.receive_list.resize(entries);
    for (auto& e : m.receive_list)
        e = {r.value(48), uint32_t(r.value(16))};
    m.size_table.resize(r.take(1) % 8);
    for (auto& s : m.size_table)
        s = uint16_t(r.take(2));
    const size_t raw = r.take(2) % 4200;
    m.raw.resize(raw);
    for (size_t i = 0; i < raw && r.n; ++i)
        m.raw[i] = uint8_t(r.take(1));
    const size_t capacity = r.take(2) % kCapacity;

    HipcLayout layout;
    std::string layout_error, error;
    const bool valid = check_hipc_layout(m, layout, &layout_error);
    std::vector<uint32_t> out(capacity, kFill);
    const size_t n = encode_hipc_message(m, capacity ? out.data() : nullptr, capacity, &error);
    if (!valid) check(n == 0 && error == layout_error && !error.empty());
    if (n == 0) {
        check(!error.empty());
        for (uint32_t w : out)
            check(w == kFill);
        if (valid) check(capacity == 0 || layout.total_words > capacity);
        return;
    }
    check(valid && n == layout.total_words && n <= capacity);
    for (size_t i = n; i < out.size(); ++i)
        check(out[i] == kFill);

    HipcMessage back;
    check(parse_hipc_message(out.data(), n, back, &error));
    check(same_fields(m, back));
    check(back.raw_padding == layout.leading_padding);
    check(std::equal(m.raw.begin(), m.raw.end(), back.raw.begin()));

    std::vector<uint32_t> tipc(kCapacity, 0);
    if (encode_tipc_reply(m, tipc.data(), tipc.size(), &error)) check((tipc[0] & 0xFFFF) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1)
        build_mode(data + 1, size - 1);
    else
        parse_mode(data + 1, size - 1);
    return 0;
}
