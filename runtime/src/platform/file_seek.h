#pragma once
// Moving a C stream to a byte offset from its start. Offsets past 2 GiB work everywhere: fseek
// takes a long, which is 32 bits on Windows. Kept apart so the package reader the launcher
// shares can link it alone.
#include <cstdint>
#include <cstdio>

namespace zelk::platform {

bool seek_file(std::FILE* file, uint64_t offset);

} // namespace zelk::platform
