#pragma once
// Compute overlap groups ([nvn] compute_overlap): consecutive dispatches of one listed program
// that write only storage images, never the same image subresource twice and never sample what
// the group wrote, run with no barrier between them; the group ends with one full barrier before
// the first command that could depend on it. Render thread only.
#include "gfx/nvn/replay/dispatch_images.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zelk::nvn {

struct ShaderInfo;
struct ProgLayout;

struct OverlapGroup {
    bool open = false;
    std::string program;
    std::vector<DispatchImage> images;
    uint64_t joined = 0, groups = 0; // since the last report
    uint64_t next_report = 0;
};
OverlapGroup& overlap_group();

// The listed program-name prefixes (read once, lower-cased tokens).
const std::vector<std::string>& compute_overlap_names();

// One dispatch's membership: a candidate may take part in a group, and joins the open one.
struct OverlapChoice {
    bool candidate = false, join = false;
};
// Decides before the dispatch is recorded; a dispatch that does not join closes the open group.
OverlapChoice overlap_membership(const ShaderInfo* program, const ProgLayout* layout, bool indirect);
bool overlap_can_join(const std::string& program, const ProgLayout* layout);
// Records the dispatch in the group when it writes only storage images.
bool overlap_group_take(const std::string& program, const ProgLayout* layout, bool joining);
// Closes an open group with its full barrier ("flush") on the current frame; nothing when none
// is open.
void flush_overlap_group();
// A group awaits its closing barrier (flush_overlap_group would record it).
inline bool overlap_group_open() {
    return overlap_group().open;
}
// The group's end without a barrier (the dispatch barrier that follows orders it).
void drop_overlap_group();
void reset_overlap_group();

} // namespace zelk::nvn
