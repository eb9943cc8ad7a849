#pragma once
// Input recordings ("# nxin 1" text files): the pad of every frame where it changed, so a run
// can be repeated frame for frame without a script.
#include "tt/pad_frame.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zelk::tt {

struct RecordingEntry {
    uint64_t frame = 0;
    PadFrame pad;
};

struct InputRecording {
    std::vector<RecordingEntry> entries; // frames strictly increasing
    uint64_t end_frame = 0;              // 0: none
    bool seen = false;
    uint64_t last_frame = 0;
    PadFrame last_pad;
    bool last_mouse = false;
};

// Offers one frame's pad: appended only when it differs from the last appended pad, carries
// mouse motion, or follows an entry that did (so the motion's end is recorded too).
void record_frame(InputRecording& rec, uint64_t frame, const PadFrame& pad);
// Buttons and sticks hold until the next entry; mouse motion only on its own frame.
PadFrame recorded_pad_at(const InputRecording& rec, uint64_t frame);

std::string format_recording(const InputRecording& rec);
bool save_recording(const InputRecording& rec, const std::string& path, std::string* error);
bool parse_recording(InputRecording& out, const std::string& text, std::string* error);
bool load_recording(InputRecording& out, const std::string& path, std::string* error);

} // namespace zelk::tt
