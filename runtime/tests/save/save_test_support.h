/*
 * Gives save tests a throwaway folder, whole-file and whole-tree reads on the host side, and the
 * same through a SaveVolume, so a test can compare what the volume reports with what is on disk.
 * The host helpers go straight to the filesystem and bypass the volume's staging, while read_all
 * and put see and change the staged state. The hash is self-contained: input collects in a 64-byte
 * buffer, each full buffer is mixed into eight state words, and the digest call pads and prints
 * them.
 */
#pragma once
// Shared pieces of the save tests: a scratch folder, reading a host tree, a file read and
// written whole through a volume, and SHA-256 for the crash test's manifests (checked again by
// the system's sha256sum, so a fault here shows).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "services/save/save_volume.h"

namespace savetest {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed at the end of the scope.
struct ScratchDir {
    fs::path path;
    explicit ScratchDir(const char* tag) {
        std::random_device rd;
        // Two random numbers in the name keep runs that share a tag apart.
        path = fs::temp_directory_path() /
               (std::string("qorn_save_") + tag + "_" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path);
    }
    ~ScratchDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would end the test program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// A file that cannot be opened reads as an empty string, so a test that must tell missing from
// empty has to check existence too.
inline std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_bytes(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

// Every entry under root: "/a" -> "<dir>" for folders, the file's bytes for files.
inline std::map<std::string, std::string> read_tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        // generic_string gives forward slashes on every host, so keys compare directly with volume
        // paths such as "/Auto/slot.bin".
        const std::string rel = "/" + e.path().lexically_relative(root).generic_string();
        out[rel] = e.is_directory() ? std::string("<dir>") : read_bytes(e.path());
    }
    return out;
}

// A file's bytes through the volume ("<missing>" when it has none), and a file made or replaced
// whole through it.
inline std::string read_all(zelk::services::SaveVolume& v, const std::string& path) {
    uint64_t size = 0;
    if (v.file_size(path, &size) != 0) return "<missing>";
    std::string out(size, '\0');
    uint64_t got = 0;
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
    EXPECT_EQ(v.read_file(path, 0, out.data(), size, &got), 0u);
    out.resize(got);
    return out;
}

// A failed ASSERT here leaves only this helper; the calling test runs on.
inline void put(zelk::services::SaveVolume& v, const std::string& path, const std::string& data) {
    zelk::services::SaveEntryType t;
    if (v.entry_type(path, &t) != 0) {
        ASSERT_EQ(v.create_file(path, 0), 0u) << path;
    }
    // Emptied first so a shorter text leaves no old tail: "new" over "committed" would otherwise
    // read "newmitted".
    ASSERT_EQ(v.set_file_size(path, 0), 0u);
    ASSERT_EQ(v.write_file(path, 0, data.data(), data.size()), 0u) << path;
}

class Sha256 {
  public:
    Sha256() { reset(); }
    void reset() {
        h_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
        len_ = 0;
        fill_ = 0;
    }
    void update(const void* data, size_t size) {
        const auto* p = static_cast<const uint8_t*>(data);
        len_ += size;
        while (size) {
            // Takes no more than the buffer has room for: with 60 bytes held, a 10-byte input
            // gives 4, the block is mixed, and the other 6 start the next one.
            const size_t n = std::min(size, size_t{64} - fill_);
            std::copy(p, p + n, buf_.begin() + static_cast<long>(fill_));
            fill_ += n;
            p += n;
            size -= n;
            if (fill_ == 64) {
                block(buf_.data());
                fill_ = 0;
            }
        }
    }
    // Padding goes through update and changes the state, so call reset before hashing anything
    // else with this object.
    std::string hex() {
        // Taken before padding, since update adds the padding bytes to len_ as well.
        const uint64_t bits = len_ * 8;
        const uint8_t pad = 0x80;
        update(&pad, 1);
        const uint8_t zero = 0;
        // Leaves exactly 8 bytes for the length. A 55-byte message fits one block; at 56 bytes the
        // marker makes 57, so zeros fill that block and run on to 56 in a second.
        while (fill_ != 56)
            update(&zero, 1);
        uint8_t tail[8];
        for (int i = 0; i < 8; ++i)
            tail[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
        update(tail, 8);
        char out[65];
        for (int i = 0; i < 8; ++i)
            std::snprintf(out + 8 * i, 9, "%08x", h_[i]);
        return std::string(out, 64);
    }
    static std::string of(const std::string& data) {
        Sha256 s;
        s.update(data.data(), data.size());
        return s.hex();
    }

  private:
    // n must be 1 to 31, as a shift by 32 is undefined.
    static uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
    void block(const uint8_t* b) {
        static constexpr uint32_t k[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
        uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = uint32_t(b[4 * i]) << 24 | uint32_t(b[4 * i + 1]) << 16 | uint32_t(b[4 * i + 2]) << 8 |
                   b[4 * i + 3];
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h_[0], bb = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
        for (int i = 0; i < 64; ++i) {
            const uint32_t t1 =
                h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & bb) ^ (a & c) ^ (bb & c));
            // The order matters: each variable takes its neighbour's value before that neighbour
            // is overwritten, and e needs the old d.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = bb;
            bb = a;
            a = t1 + t2;
        }
        h_[0] += a;
        h_[1] += bb;
        h_[2] += c;
        h_[3] += d;
        h_[4] += e;
        h_[5] += f;
        h_[6] += g;
        h_[7] += h;
    }
    std::array<uint32_t, 8> h_;
    // Only the first fill_ bytes mean anything.
    std::array<uint8_t, 64> buf_;
    uint64_t len_ = 0;
    size_t fill_ = 0;
};

} // namespace savetest
