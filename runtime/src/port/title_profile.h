#pragma once
// The built-in profile of the hosted game and its publication.
#include "core/title_profile.h"

namespace zelk {

// Copies the built-in profile of the hosted game into *out and sets its glue operations.
void copy_title_profile(TitleProfile* out);
// Publishes the built-in copy once (unless a profile was published before).
void load_title_profile();

// When only the legacy "qorn.ini" exists, carries it over to the title's INI name.
void migrate_legacy_ini(const char* ini_name);

} // namespace zelk
