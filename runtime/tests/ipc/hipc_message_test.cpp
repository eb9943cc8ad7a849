// HIPC, CMIF and TIPC encoding against word vectors assembled by hand from the bit layout, in
// both directions, and every refusal with its text.
#include "ipc/cmif_message.h"
#include "ipc/hipc_message.h"
#include "ipc/tipc_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace zelk::ipc;

namespace {

using Words = std::vector<uint32_t>;

// The words are copied in host byte order, so the vectors match the little-endian wire form on a
// little-endian host: bytes_of({0x04030201}) gives the bytes 1, 2, 3, 4.
std::vector<uint8_t> bytes_of(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> out(4 * words.size());
    std::memcpy(out.data(), std::data(words), out.size());
    return out;
}

// Encodes a message that must be accepted and returns just the words written. The area starts as
// 0xA5A5A5A5, so a padding or tail word that is counted but not written shows up in the caller's
// comparison instead of passing as zero. The encoder returns a word count, with 0 for a refusal.
// The check is EXPECT because ASSERT does not compile in a function that returns a value.
Words encode(const HipcMessage& m, size_t capacity = 1024) {
    Words out(capacity, 0xA5A5A5A5u);
    std::string error;
    const size_t n = encode_hipc_message(m, out.data(), out.size(), &error);
    EXPECT_NE(n, 0u) << error;
    out.resize(n);
    return out;
}

// Parses words that must be accepted and prints the refusal text if they are not. A failure does
// not stop the caller, which goes on with whatever the parser left in m.
HipcMessage parse(const Words& w) {
    HipcMessage m;
    std::string error;
    EXPECT_TRUE(parse_hipc_message(w.data(), w.size(), m, &error)) << error;
    return m;
}

// A CMIF request carrying everything: process id, copy and move handles, one descriptor of each
// kind with addresses and sizes that use the split high bits, and a one-entry receive list.
HipcMessage full_request() {
    HipcMessage m;
    m.type = 4;
    m.send_pid = true;
    m.pid = 0x0123456789ABCDEFull;
    m.copy_handles = {0x1001, 0x1002};
    m.move_handles = {0x2003};
    m.x = {{0x6A12345678ull, 0x0100, 3}};
    // Address and size both exceed 32 bits here, so their high groups in the third descriptor word
    // are exercised. The B descriptor below stays under 32 bits with attribute 0, which leaves
    // that word zero.
    m.a = {{0x7F00001000ull, 0x900000020ull, 1}};
    m.b = {{0x20000, 0x40, 0}};
    m.w = {{0x123456780ull, 0x80, 3}};
    // Flags 2 announce one receive entry and larger values announce flags minus 2. The list must
    // have that many entries or the encoder refuses the message.
    m.receive_flags = 2;
    m.receive_list = {{0xABCD12345678ull, 0x200}};
    m.raw = bytes_of({kSfciMagic, 0, 7, 0, 0xDEADBEEF});
    return m;
}

// Word 0 holds the type in bits 0-15, then the X, A, B and W counts in four bits each. Word 1 is 9
// | 2 << 10 | 1 << 31 = 0x80000809. The special header is 1 | 2 << 1 | 1 << 5 = 0x25. The raw
// count of 9 covers one word of leading padding, five of data and three of trailing padding; the
// receive list follows and is not counted.
const Words kFullRequestWords = {
    0x11110004, // type 4, one X, A, B and W
    0x80000809, // 9 raw words, receive flags 2, special header
    0x00000025, // pid, 2 copy, 1 move
    0x89ABCDEF, 0x01234567, 0x1001,     0x1002, 0x2003,
    0x0100A183, 0x12345678,             // X: index 3, address bits 36-38 = 6, 32-35 = 0xA, size 0x100
    0x00000020, 0x00001000, 0xF900001D, // A: size bits 32-35 = 9, address high 7/0xF, attribute 1
    0x00000040, 0x00020000, 0x00000000, // B
    0x00000080, 0x23456780, 0x10000003, // W: address bits 32-35 = 1, attribute 3
    0x00000000,                         // raw at word 19 (byte 76): 4 bytes of padding
    kSfciMagic, 0,          7,          0,      0xDEADBEEF, // SFCI, command 7, payload
    0,          0,          0,                              // trailing padding (16 - 4 bytes)
    0x12345678, 0x0200ABCD, // receive entry: address bits 32-47 0xABCD, size 0x200
};

// A domain request (object 5, command 3, one input object 9) with flags 4 and two receive entries.
HipcMessage domain_request() {
    HipcMessage m;
    m.type = 4;
    m.receive_flags = 4;
    m.receive_list = {{0x1000, 0x100}, {0x100002000ull, 0xFFFF}};
    // The fields are kind, object count, data size and object id. The data size of 24 is the
    // 16-byte SFCI header plus 8 bytes of payload; the input object id after them is not counted.
    const auto header = domain_in_header({1, 1, 24, 5});
    m.raw.assign(header.begin(), header.end());
    const auto tail = bytes_of({kSfciMagic, 0, 3, 0, 0x11111111, 0x22222222, 9});
    m.raw.insert(m.raw.end(), tail.begin(), tail.end());
    return m;
}

// The raw section is 8 bytes of padding, 44 of data and 8 of padding, so 60 bytes or 15 words, and
// word 1 is 15 | 4 << 10 = 0x100F. The second word of a receive entry has address bits 32-47 in
// its low half and the size in its high half.
const Words kDomainRequestWords = {
    0x00000004, 0x0000100F,       // 15 raw words, receive flags 4
    0,          0,                // raw at byte 8: 8 bytes of padding
    0x00180101, 5,          0, 0, // kind 1, one input id, data size 24, object 5
    kSfciMagic, 0,          3, 0, // SFCI, command 3
    0x11111111, 0x22222222, 9,    // payload, input object id
    0,          0,                // trailing padding
    0x00001000, 0x01000000,       // receive entry 1
    0x00002000, 0xFFFF0001,       // receive entry 2: address bit 32, size 0xFFFF
};

} // namespace

// Both directions are compared with the same hand-made words and not with each other, so a mistake
// shared by encoder and parser cannot cancel out.
TEST(HipcGolden, FullRequestEncodesAndParsesBitExact) {
    EXPECT_EQ(encode(full_request()), kFullRequestWords);

    // The parser keeps the trailing padding inside raw and records the leading padding.
    HipcMessage expected = full_request();
    // Nine raw words are 36 bytes; less 4 of leading padding, 32 remain: 20 of data and 12 of
    // trailing padding. The header carries no separate data length, so the parser cannot split the
    // two.
    expected.raw.resize(32, 0);
    expected.raw_padding = 4;
    EXPECT_EQ(parse(kFullRequestWords), expected);

    // The layout is worked out from the message without writing words. Before the raw section come
    // 2 header words, 6 for special header, pid and handles, 2 for X and 9 for A, B and W: 19
    // words, or byte 76. The total is 19 + 9 + 2 = 30.
    HipcLayout layout;
    ASSERT_TRUE(check_hipc_layout(full_request(), layout));
    EXPECT_TRUE(layout.special_header);
    EXPECT_TRUE(layout.aligned);
    EXPECT_EQ(layout.raw_offset, 76u);
    EXPECT_EQ(layout.leading_padding, 4u);
    EXPECT_EQ(layout.trailing_padding, 12u);
    EXPECT_EQ(layout.raw_bytes, 20u);
    EXPECT_EQ(layout.raw_words, 9u);
    EXPECT_EQ(layout.receive_entries, 1u);
    EXPECT_EQ(layout.total_words, 30u);
}

TEST(HipcGolden, DomainRequestWithTwoReceiveEntries) {
    EXPECT_EQ(encode(domain_request()), kDomainRequestWords);
    HipcMessage m = parse(kDomainRequestWords);
    HipcMessage expected = domain_request();
    // 44 bytes of data plus the 8 bytes of trailing padding that the parser leaves in raw.
    expected.raw.resize(52, 0);
    expected.raw_padding = 8;
    EXPECT_EQ(m, expected);

    DomainInHeader h;
    ASSERT_TRUE(read_domain_in_header(m.raw, h));
    EXPECT_EQ(h.kind, 1);
    EXPECT_EQ(h.object_count, 1);
    EXPECT_EQ(h.data_size, 24);
    EXPECT_EQ(h.object_id, 5u);
    // The request needs 16 + 24 + 4 = 44 bytes and raw has 52. The padding left in raw means this
    // has to be an upper-bound check, not an exact match.
    EXPECT_TRUE(domain_request_fits(h, m.raw.size()));
    // The ids start after the header and the data, at byte 16 + 24 = 40.
    EXPECT_EQ(domain_input_object(m.raw, h, 0), 9u);
    CmifInHeader cmif;
    // In a domain request the SFCI header comes after the 16-byte domain header, so that has to be
    // skipped first.
    ASSERT_TRUE(read_cmif_in_header(std::span(m.raw).subspan(16), cmif));
    EXPECT_EQ(cmif.magic, kSfciMagic);
    EXPECT_EQ(cmif.command_id, 3u);
}

TEST(HipcGolden, DomainReplyWithTwoObjects) {
    HipcMessage reply;
    const auto payload = bytes_of({0xCAFE});
    const uint32_t ids[] = {2, 3};
    // Lays out domain header, SFCO header, payload and object ids: 16 + 16 + 4 + 8 = 44 bytes.
    // With 8 bytes of padding on each side that makes the 15 words in the header.
    reply.raw = cmif_reply_raw(0, payload, true, ids);
    const Words expected = {
        0,          15,       // type 0, 15 raw words, no special header
        0,          0,        // padding
        2,          0,  0, 0, // domain reply header: two objects
        kSfcoMagic, 0,  0, 0, // SFCO, result 0
        0xCAFE,     2,  3,    // payload, object ids
        0,          0,
    };
    EXPECT_EQ(encode(reply), expected);
    EXPECT_EQ(read_domain_out_count(parse(expected).raw), 2u);
}

TEST(HipcGolden, SizeTableFollowsThePadding) {
    HipcMessage m;
    m.type = 4;
    m.raw = bytes_of({kSfciMagic, 0, 1, 0});
    // The 16-bit sizes are packed two to a word, low half first, so three of them take two words.
    // They count towards the raw size in word 1: 2 + 4 + 2 + 2 = 10.
    m.size_table = {0x10, 0x20, 0x30};
    const Words expected = {4, 10, 0, 0, kSfciMagic, 0, 1, 0, 0, 0, 0x00200010, 0x00000030};
    EXPECT_EQ(encode(m), expected);
}

TEST(HipcGolden, CmifHeaders) {
    // The third word of the 16-byte header carries the result in a reply and the command id in a
    // request.
    const auto out = cmif_out_header(0xF601);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), bytes_of({kSfcoMagic, 0, 0xF601, 0}));
    const auto in = cmif_in_header(42);
    EXPECT_EQ(std::vector<uint8_t>(in.begin(), in.end()), bytes_of({kSfciMagic, 0, 42, 0}));
    EXPECT_EQ(cmif_reply_raw(0x4201, {}, false), bytes_of({kSfcoMagic, 0, 0x4201, 0}));
    // An error reply inside a domain still starts with the domain header, here with an object
    // count of 0.
    EXPECT_EQ(cmif_reply_raw(0xF601, {}, true), bytes_of({0, 0, 0, 0, kSfcoMagic, 0, 0xF601, 0}));
}

TEST(HipcGolden, DomainRequestBounds) {
    struct Case {
        uint16_t data_size;
        uint8_t count;
        size_t raw_size;
        bool fits;
    };
    // A request fits when 16 + data_size + 4 * count is no more than the raw size. For 24 bytes
    // and two ids that is 48, so 48 fits and 47 does not.
    const Case cases[] = {
        {16, 0, 32, true},        {15, 0, 32, false}, // data must hold at least the SFCI header
        {24, 2, 48, true},        {24, 2, 47, false}, // input ids must lie inside the raw data
        {0xFFFF, 255, 64, false},
    };
    for (const auto& c : cases) {
        DomainInHeader h{1, c.count, c.data_size, 1};
        EXPECT_EQ(domain_request_fits(h, c.raw_size), c.fits) << c.data_size << " " << c.raw_size;
    }
    // Data size 16 with one input id puts the id at byte 32, exactly where these 32 bytes end. The
    // answer must be 0, not a read past the end.
    const auto raw = bytes_of({0x00100101, 1, 0, 0, kSfciMagic, 0, 0, 0});
    DomainInHeader h;
    ASSERT_TRUE(read_domain_in_header(raw, h));
    EXPECT_EQ(domain_input_object(raw, h, 0), 0u); // beyond the raw data
    EXPECT_FALSE(read_domain_in_header(std::span(raw).first(15), h));
}

TEST(TipcGolden, RequestAndReply) {
    // Type 0x11 is TIPC command 1, since the command id is the type minus 16. The raw data starts
    // right after the two header words.
    const Words request = {0x00000011, 2, 0xAAAA0001, 0xBBBB0002};
    HipcMessage m = parse(request);
    EXPECT_TRUE(is_tipc_type(m.type));
    EXPECT_EQ(tipc_command_id(m.type), 1u);
    EXPECT_EQ(m.raw_padding, 0u);
    EXPECT_EQ(m.raw, bytes_of({0xAAAA0001, 0xBBBB0002}));

    HipcMessage reply;
    reply.type = 0x1234; // ignored: a TIPC reply's type field is 0
    reply.copy_handles = {0x55};
    // The result becomes the first raw word and the payload follows, giving two raw words. The
    // special header value 2 in the expected words is one copy handle (1 << 1) and no pid.
    reply.raw = tipc_reply_raw(0x1234, bytes_of({7}));
    Words out(64, 0);
    const size_t n = encode_tipc_reply(reply, out.data(), out.size());
    out.resize(n);
    EXPECT_EQ(out, (Words{0, 0x80000002, 0x00000002, 0x55, 0x1234, 7}));
}

TEST(HipcParse, PaddingByTypeAndOffset) {
    struct Case {
        const char* name;
        Words words;
        uint32_t padding;
        size_t raw_bytes;
    };
    // Aligned types start their data on a 16-byte boundary, and the padding needed for that is
    // part of the raw size in word 1. At byte 8 two raw words are padding alone, leaving no data.
    // One X descriptor moves the start to byte 16, which needs none. A special header moves it to
    // byte 12, so 4 of the 16 bytes are padding.
    const Case cases[] = {
        {"aligned type at byte 8", {4, 2, 0, 0}, 8, 0},
        {"aligned type after one X", {0x00010004, 4, 0, 0, 0, 0, 0, 0}, 0, 16},
        {"special header moves the section", {4, 0x80000004, 0, 0, 0, 0, 0}, 4, 12},
        {"close type has no padding", {2, 1, 0xAB}, 0, 4},
        {"TIPC type has no padding", {16, 1, 0xAB}, 0, 4},
    };
    for (const auto& c : cases) {
        HipcMessage m = parse(c.words);
        EXPECT_EQ(m.raw_padding, c.padding) << c.name;
        EXPECT_EQ(m.raw.size(), c.raw_bytes) << c.name;
    }
}

TEST(HipcParse, IgnoredBitsAreDropped) {
    // Word 1 bits 14-30, special-header bits 9-31, X bits 4-5 and 9-11, A/B/W bits 5-23.
    const Words words = {0x00110000, 0x7FFFC000 | 0x80000000, 0xFFFFFE00, 0x00000E3F, 0, 0, 0, 0x00FFFFE0};
    HipcMessage m = parse(words);
    EXPECT_FALSE(m.send_pid);
    EXPECT_TRUE(m.copy_handles.empty());
    ASSERT_EQ(m.x.size(), 1u);
    // The index is the low four bits of 0x0E3F, so 15. The ignored bits beside it must not leak
    // into the address.
    EXPECT_EQ(m.x[0], (XDescriptor{0, 0, 15}));
    ASSERT_EQ(m.a.size(), 1u);
    EXPECT_EQ(m.a[0], (BufferDescriptor{0, 0, 0}));
    EXPECT_EQ(m.receive_flags, 0u);
}

TEST(HipcParse, Refusals) {
    struct Case {
        Words words;
        const char* text;
    };
    // Each message stops inside the section its text names. 0x21 announces a pid and one move
    // handle; the pid takes both remaining words. 0x01100004 announces one A and one B, six words,
    // and five follow. One raw word cannot hold the 8 bytes of padding needed at byte 8. Receive
    // flags 3 mean one two-word entry, and flags 15 mean 13 entries.
    const Case cases[] = {
        {{4}, "message shorter than its 2-word header"},
        {{4, 0x80000000}, "special header announced but missing"},
        {{4, 0x80000000, 1, 5}, "pid announced but truncated"},
        {{4, 0x80000000, 0x4, 1}, "copy/move handle list truncated"},
        {{4, 0x80000000, 0x21, 1, 2}, "copy/move handle list truncated"},
        {{0x00010004, 0, 1}, "X descriptor list truncated"},
        {{0x01100004, 0, 1, 2, 3, 4, 5}, "A/B/W descriptor list truncated"},
        {{4, 3, 0, 0}, "raw data truncated: header size exceeds the words given"},
        {{4, 1, 0}, "raw section shorter than its leading alignment padding"},
        {{4, 2 | 3 << 10, 0, 0, 0x1000}, "receive list truncated"},
        {{4, 2 | 15 << 10, 0, 0, 1, 2, 3, 4}, "receive list truncated"},
    };
    for (const auto& c : cases) {
        HipcMessage m;
        m.type = 99;
        std::string error;
        EXPECT_FALSE(parse_hipc_message(c.words.data(), c.words.size(), m, &error)) << c.text;
        EXPECT_EQ(error, c.text);
        EXPECT_NE(m.type, 99); // out was reset before the failure
    }
    HipcMessage m;
    EXPECT_FALSE(parse_hipc_message(nullptr, 0, m)); // no text wanted
}

TEST(HipcParse, WordCountOfAnArea) {
    // Bytes become whole words rounded down, so 23 gives 5, with a cap of 1024 words: 5000 bytes
    // would be 1250.
    EXPECT_EQ(hipc_word_count(256), 64u);
    EXPECT_EQ(hipc_word_count(5000), 1024u);
    EXPECT_EQ(hipc_word_count(4097), 1024u);
    EXPECT_EQ(hipc_word_count(23), 5u);
}

TEST(HipcEncode, Refusals) {
    struct Case {
        const char* text;
        void (*edit)(HipcMessage&);
    };
    // Each edit is applied to full_request(), which encodes without error, so the edit is what
    // causes the refusal. The numeric values are the first ones past their limits, such as 1 << 39
    // for a 39-bit address.
    const Case cases[] = {
        {"more than 15 X (pointer) descriptors", [](HipcMessage& m) { m.x.resize(16); }},
        {"more than 15 A (send) descriptors", [](HipcMessage& m) { m.a.resize(16); }},
        {"more than 15 B (receive) descriptors", [](HipcMessage& m) { m.b.resize(16); }},
        {"more than 15 W (exchange) descriptors", [](HipcMessage& m) { m.w.resize(16); }},
        {"more than 15 copy handles", [](HipcMessage& m) { m.copy_handles.resize(16); }},
        {"more than 15 move handles", [](HipcMessage& m) { m.move_handles.resize(16); }},
        {"receive list flags above 4 bits", [](HipcMessage& m) { m.receive_flags = 16; }},
        {"receive list entry count does not match its flags",
         [](HipcMessage& m) {
             // Flags 3 still announce a single entry, so two do not match.
             m.receive_flags = 3;
             m.receive_list.resize(2);
         }},
        {"receive list entry count does not match its flags", [](HipcMessage& m) { m.receive_flags = 1; }},
        {"X address above 39 bits", [](HipcMessage& m) { m.x[0].address = 1ull << 39; }},
        {"X size above 16 bits", [](HipcMessage& m) { m.x[0].size = 0x10000; }},
        {"X index above 4 bits", [](HipcMessage& m) { m.x[0].index = 16; }},
        {"A/B/W address above 39 bits", [](HipcMessage& m) { m.w[0].address = 1ull << 39; }},
        {"A/B/W size above 36 bits", [](HipcMessage& m) { m.b[0].size = 1ull << 36; }},
        {"A/B/W attribute above 2 bits", [](HipcMessage& m) { m.a[0].attribute = 4; }},
        {"receive list address above 48 bits",
         [](HipcMessage& m) { m.receive_list[0].address = 1ull << 48; }},
        {"receive list size above 16 bits", [](HipcMessage& m) { m.receive_list[0].size = 0x10000; }},
        {"raw data above 1023 words (10-bit size field)", [](HipcMessage& m) { m.raw.resize(4 * 1020); }},
        {"raw data above 1023 words (10-bit size field)",
         [](HipcMessage& m) {
             // 1019 words of data plus 4 of padding are exactly 1023 and would fit; one size table
             // entry takes another word and tips it over.
             m.raw.resize(4 * 1019);
             m.size_table.resize(1);
         }},
        // Checks run in order: the first failing field is the one reported.
        {"more than 15 X (pointer) descriptors",
         [](HipcMessage& m) {
             m.x.resize(16);
             m.copy_handles.resize(16);
         }},
    };
    for (const auto& c : cases) {
        HipcMessage m = full_request();
        c.edit(m);
        Words out(1024, 0x5A5A5A5A);
        std::string error;
        // The raw-size cases would also overrun the 1024-word area, yet the raw text is expected:
        // the field limits are checked before the capacity.
        EXPECT_EQ(encode_hipc_message(m, out.data(), out.size(), &error), 0u) << c.text;
        EXPECT_EQ(error, c.text);
        // An unchanged area shows that the checks finish before the first word is written.
        EXPECT_EQ(out, Words(1024, 0x5A5A5A5A)) << c.text;
        HipcLayout layout;
        EXPECT_FALSE(check_hipc_layout(m, layout));
    }
}

TEST(HipcEncode, RawSizeLimitByAlignment) {
    HipcMessage m;
    m.type = 4;
    m.raw.resize(4 * 1019); // 1019 + 4 padding words = 1023
    // The result is 1025 words, more than the default capacity of encode().
    EXPECT_EQ(encode(m, 1100).size(), 2u + 1023);
    m.type = 16; // unpadded: 1023 words of data fit, 1024 do not
    m.raw.resize(4 * 1023);
    EXPECT_EQ(encode(m, 1100).size(), 2u + 1023);
    // 4093 bytes round up to 1024 words.
    m.raw.resize(4 * 1023 + 1);
    Words out(1100);
    std::string error;
    EXPECT_EQ(encode_hipc_message(m, out.data(), out.size(), &error), 0u);
    EXPECT_EQ(error, "raw data above 1023 words (10-bit size field)");
}

TEST(HipcEncode, OutputBufferTooSmallLeavesAreaUntouched) {
    const HipcMessage m = full_request();
    Words out(kFullRequestWords.size() - 1, 0x77777777);
    std::string error;
    EXPECT_EQ(encode_hipc_message(m, out.data(), out.size(), &error), 0u);
    EXPECT_EQ(error, "output buffer too small");
    EXPECT_EQ(out, Words(kFullRequestWords.size() - 1, 0x77777777));

    out.resize(kFullRequestWords.size());
    EXPECT_EQ(encode_hipc_message(m, out.data(), out.size(), &error), kFullRequestWords.size());
    EXPECT_EQ(out, kFullRequestWords);

    // A capacity of 64 would be enough for the 30 words, so the null pointer is the one reason to
    // refuse.
    EXPECT_EQ(encode_hipc_message(m, nullptr, 64, &error), 0u);
    EXPECT_EQ(error, "null output buffer");
}

TEST(HipcEncode, UnalignedRawTailIsZeroFilled) {
    HipcMessage m;
    m.type = 16;
    m.raw = {1, 2, 3, 4, 5};
    // Five bytes round up to two words, and the last three bytes must be written as zero: the fill
    // pattern in encode() would show through otherwise.
    EXPECT_EQ(encode(m), (Words{16, 2, 0x04030201, 0x00000005}));
}
