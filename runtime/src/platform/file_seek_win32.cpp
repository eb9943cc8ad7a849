/*
 * Refuses offsets above INT64_MAX first, because _fseeki64 takes a signed offset.
 */
#include "platform/file_seek.h"

#include <cstdint>

namespace zelk::platform {

bool seek_file(std::FILE* file, uint64_t offset) {
    return offset <= uint64_t(INT64_MAX) && _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
}

} // namespace zelk::platform
