// libFuzzer over the harness's three text readers: input recordings, the region table and
// test scripts (the first byte picks the reader). A recording that reads must format and read
// back to the same text.
#include "tt/input_recording.h"
#include "tt/region_table.h"
#include "tt/script_parser.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace zelk::tt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string error;
    switch (data[0] % 3) {
    case 0: {
        InputRecording rec;
        if (parse_recording(rec, text, &error)) {
            std::string once = format_recording(rec);
            InputRecording again;
            if (!parse_recording(again, once, &error) || format_recording(again) != once) std::abort();
        }
        break;
    }
    case 1: {
        RegionTable table;
        parse_region_table(table, text, &error);
        for (const Region& r : table)
            if (parse_guid(format_guid(r.world)) != r.world) std::abort();
        break;
    }
    default: {
        RegionTable regions;
        parse_region_table(
            regions, "Hub\t00112233-4455-6677-8899-aabbccddeeff\t00112233-4455-6677-8899-aabbccddeeff\n",
            nullptr);
        std::vector<ScriptStep> steps;
        parse_script(text, "fuzz", &regions, steps, error);
        break;
    }
    }
    return 0;
}
