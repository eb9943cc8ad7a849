/*
 * Refuses offsets above INT64_MAX before fseeko, because off_t is signed.
 */
#include "platform/file_seek.h"

#include <cstdint>
#include <sys/types.h>

namespace zelk::platform {

bool seek_file(std::FILE* file, uint64_t offset) {
    return offset <= uint64_t(INT64_MAX) && fseeko(file, off_t(offset), SEEK_SET) == 0;
}

} // namespace zelk::platform
