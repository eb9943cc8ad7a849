// The LZ4 block decoder against liblz4's compressor, and its refusals of broken blocks.
#include "guest/lz4_block.h"

#include <lz4.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using zelk::lz4_decode_block;

namespace {

// LZ4_compressBound gives the worst-case packed size, so noise that grows under compression still
// fits. The buffer is then cut to the n bytes written, which lets the tests take packed.size() as
// the exact block length.
std::vector<uint8_t> compress(const std::vector<uint8_t>& raw) {
    std::vector<uint8_t> out(LZ4_compressBound(static_cast<int>(raw.size())));
    int n =
        LZ4_compress_default(reinterpret_cast<const char*>(raw.data()), reinterpret_cast<char*>(out.data()),
                             static_cast<int>(raw.size()), static_cast<int>(out.size()));
    out.resize(n);
    return out;
}

} // namespace

// Each input leans on a different part of the format. The fixed seed makes the random bytes the
// same on every run.
TEST(Lz4Block, RoundTripsWhatLiblz4Compresses) {
    std::mt19937 rng(7);
    std::vector<std::vector<uint8_t>> inputs;
    inputs.push_back({'a'});
    inputs.push_back(std::vector<uint8_t>(100000, 0)); // long overlapping matches
    std::vector<uint8_t> text;
    for (int i = 0; i < 5000; ++i)
        text.push_back("the guest module "[i % 17]);
    inputs.push_back(text);
    std::vector<uint8_t> noise(70000);
    for (auto& b : noise)
        b = static_cast<uint8_t>(rng());
    inputs.push_back(noise); // long literal runs
    // In every 300 bytes the first 40 are random and the rest step up once per 7 bytes, so literal
    // runs and matches alternate.
    std::vector<uint8_t> mixed;
    for (int i = 0; i < 200000; ++i)
        mixed.push_back(i % 300 < 40 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(i / 7));
    inputs.push_back(mixed);
    for (const auto& raw : inputs) {
        std::vector<uint8_t> packed = compress(raw);
        std::vector<uint8_t> out(raw.size());
        ASSERT_TRUE(lz4_decode_block(packed.data(), packed.size(), out.data(), out.size())) << raw.size();
        EXPECT_EQ(out, raw);
    }
}

TEST(Lz4Block, RefusesBrokenBlocks) {
    std::vector<uint8_t> raw(4096);
    for (size_t i = 0; i < raw.size(); ++i)
        raw[i] = static_cast<uint8_t>(i % 61);
    std::vector<uint8_t> packed = compress(raw);
    // The 64 spare bytes keep the "one byte long" decode below inside the buffer.
    std::vector<uint8_t> out(raw.size() + 64);
    EXPECT_FALSE(lz4_decode_block(packed.data(), packed.size(), out.data(), raw.size() - 1))
        << "one byte short";
    EXPECT_FALSE(lz4_decode_block(packed.data(), packed.size(), out.data(), raw.size() + 1))
        << "one byte long";
    for (size_t cut = 1; cut < packed.size(); cut += 7)
        EXPECT_FALSE(lz4_decode_block(packed.data(), cut, out.data(), raw.size())) << "truncated at " << cut;
    // Token 0x14 means one literal and a match of 4 + 4 = 8 bytes, then 'b' follows: 1 + 8 + 1 =
    // 10 bytes, the size asked for. Only the offset of 0 is left to refuse.
    const uint8_t zero_offset[] = {0x14, 'a', 0x00, 0x00, 0x10, 'b'};
    EXPECT_FALSE(lz4_decode_block(zero_offset, sizeof zero_offset, out.data(), 10));
    // The same lengths, but offset 2 reaches back past the single byte decoded so far.
    const uint8_t before_start[] = {0x14, 'a', 0x02, 0x00, 0x10, 'b'};
    EXPECT_FALSE(lz4_decode_block(before_start, sizeof before_start, out.data(), 10));
    // The literal length is 15 + 3 * 255 and still open, because a byte below 255 has to end it.
    const uint8_t endless_length[] = {0xF0, 0xFF, 0xFF, 0xFF};
    EXPECT_FALSE(lz4_decode_block(endless_length, sizeof endless_length, out.data(), 100));
    const uint8_t literals_only[] = {0x30, 'x', 'y', 'z'};
    EXPECT_TRUE(lz4_decode_block(literals_only, sizeof literals_only, out.data(), 3));
    EXPECT_EQ(std::string(out.begin(), out.begin() + 3), "xyz");
    const uint8_t overlap[] = {0x11, 'q', 0x01, 0x00, 0x00}; // "q" then 5 copies of the previous byte
    EXPECT_TRUE(lz4_decode_block(overlap, sizeof overlap, out.data(), 6));
    EXPECT_EQ(std::string(out.begin(), out.begin() + 6), "qqqqqq");
    EXPECT_TRUE(lz4_decode_block(nullptr, 0, out.data(), 0));
}
