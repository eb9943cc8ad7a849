#pragma once
// The small list files next to the key file (".seen", ".rewarm", ".built") and the status
// file: written whole to "<path>.tmp" and renamed over the target, so a crash leaves either
// the old file or the new one. A writer reports success only once the rename is done; the
// target is never deleted first (the rename replaces it on every system).
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace zelk::nvn {

bool replace_file_contents(const std::string& path, const void* data, size_t size);

// Little-endian building blocks of the list formats (their readers: core/byte_order.h).
void put_u32(std::vector<uint8_t>& out, uint32_t v);
void put_u64(std::vector<uint8_t>& out, uint64_t v);
// A text field of `width` bytes: cut to width - 1 characters, zero-padded.
void put_text_field(std::vector<uint8_t>& out, const std::string& text, size_t width);
std::string text_field(const uint8_t* p, size_t width);

// The whole file (false when it cannot be opened).
bool read_file_bytes(const std::string& path, std::vector<uint8_t>& out);
// 8-byte digests from `offset` to the last whole one.
void read_digests(const std::vector<uint8_t>& bytes, size_t offset, std::unordered_set<uint64_t>& out);

} // namespace zelk::nvn
