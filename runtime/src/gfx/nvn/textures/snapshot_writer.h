#pragma once
// Writes one entry of the texture snapshot list to a file: raw copies byte for byte, texel
// snapshots as PNG (with the statistics text as the note), float and depth texels also as raw
// data beside the picture.
#include <cstdint>
#include <string>

#include "core/result.h"

namespace zelk::nvn {

// Waits for the copy, writes, frees the entry whatever the outcome; the detail text, or why
// nothing was written (the index names no snapshot, the copy did not finish, the file failed).
Result<std::string> write_snapshot(int index, const std::string& path);
// The whole file, replacing an existing one, without newline translation.
Status write_bytes(const std::string& path, const void* data, uint64_t size);

} // namespace zelk::nvn
