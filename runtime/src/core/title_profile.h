#pragma once
// The published title profile: load_title_profile makes the process-wide copy once; readers
// get the empty default profile until then.
#include "port/title_profile.h"

namespace zelk {

void load_title_profile();
// The published profile, or the empty default (all texts empty, flags off, no tables).
const TitleProfile& title_profile();
bool title_profile_published();
// Publishes a profile the caller keeps alive (tests and sample titles); the first
// publication wins over load_title_profile's built-in copy.
void publish_title_profile(const TitleProfile* profile);

} // namespace zelk
