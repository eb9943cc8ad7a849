#pragma once
// The rewarm list ("NXPKRWRM"): the digests of recorded keys already in the pipeline cache
// file for one GPU and driver (the device identity), so later runs skip them; and the
// rewarm's settings.
#include <cstdint>
#include <string>
#include <unordered_set>

namespace zelk::nvn {

struct RewarmList {
    std::string identity; // empty while not known
    std::unordered_set<uint64_t> digests;
    bool dirty = false;
};

// Empties the set, then loads the list when it was written for `list.identity`.
void read_rewarm_list(const std::string& path, RewarmList& list);
// True (and dirty cleared) once the new list replaced the old one.
bool write_rewarm_list(const std::string& path, RewarmList& list);

// "[nvn] cache_rewarm": auto is on exactly when keys were left out of the boot queue.
bool cache_rewarm_enabled(size_t left_out);
// "[nvn] cache_rewarm_threads" for a PC with `hardware` threads (1..16; warns on bad text).
int rewarm_threads_for(const std::string& text, int hardware);
// The setting, read once per process.
int rewarm_threads();

} // namespace zelk::nvn
