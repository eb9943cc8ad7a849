#pragma once
// "<volume>.meta": what the runtime knows about one save data, beside its folder. A text file of
// "key = value" lines (see the README's file-format section); readers ignore keys they do not
// know, so later versions can add some.
#include <cstdint>
#include <string>

#include "services/save/save_attribute.h"

namespace zelk::services {

struct SaveMeta {
    SaveAttribute attribute;
    uint64_t owner_id = 0;      // the save owner id of the title that made it
    uint64_t size = 0;          // save data size the title asked for (0: not given)
    uint64_t journal_size = 0;  // journal size the title asked for (0: not given)
    uint64_t generation = 0;    // commits so far
    int64_t committed_unix = 0; // time of the last commit, seconds since 1970 (0: never)
};

std::string format_save_meta(const SaveMeta& meta);
// False when the text is not a save meta file (no known first line) or a number is malformed.
bool parse_save_meta(const std::string& text, SaveMeta* meta);

bool read_save_meta(const std::string& path, SaveMeta* meta);

} // namespace zelk::services
