// libFuzzer over the MP4 edit-list scan: any bytes, no read outside them, no endless nesting.
#include "media/mp4_edit_scan.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto tracks = zelk::media::scan_mp4_edits(data, size);
    for (const auto& t : tracks)
        (void)t.edit_offset_us();
    return 0;
}
