#pragma once
// What pass ends leave for the next pass: the closed pass and the deferred attachment writes.
#include "gfx/nvn/submit/replay_state.h"

#include <string>
#include <vector>

namespace zelk::nvn {

struct ClosedPass {
    bool valid = false;
    uint32_t color_count = 0;
    PassAttachment colors[8], depth;
    const char* site = nullptr;
    uint32_t line = 0;
};

struct PassWrite {
    Ref<Texture> texture;
    uint32_t layout = 0; // colour or depth attachment layout
    bool settled = false;
};

struct PassRecords {
    ClosedPass closed;
    std::vector<PassWrite> writes;
    uint32_t label_counter = 0;
    uint64_t label_frame = ~0ull;
    uint64_t frame = 0;
    bool frame_set = false;
    std::string last_label; // the newest pass label (tests and reports)
};
PassRecords& pass_records();

} // namespace zelk::nvn
