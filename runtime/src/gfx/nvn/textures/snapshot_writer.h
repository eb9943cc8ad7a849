#pragma once
// Writes one entry of the texture snapshot list to a file: raw copies byte for byte, texel
// snapshots as PNG (with the statistics text as the note), float and depth texels also as raw
// data beside the picture.
#include <cstdint>
#include <string>

namespace zelk::gfx {

// Waits for the copy, writes, frees the entry whatever the outcome; false when the index names
// no snapshot or the file could not be written. `note` gets the detail text.
bool write_snapshot(int index, const std::string& path, std::string* note);
// The whole file, replacing an existing one, without newline translation; true when every
// byte was written.
bool write_bytes(const std::string& path, const void* data, uint64_t size);

} // namespace zelk::gfx
