#pragma once
// The build string the banner, the reports and the device-lost text name.
#include <string>

namespace zelk {

void set_build_string(const char* text);
const char* build_string();
// "Tervalis <version> (<revision>)".
std::string default_build_string();
// "git <commit>" and the bare commit, or "unknown revision" and "unknown": outside a checkout, and
// in the static runtime of the tests (only the shared library names its commit).
const char* build_revision();
const char* build_commit();

// Which game-code build runs ("FMA3", "compatible (no FMA3)"); the label must live for the
// process. Null until the entry sets it.
void set_game_code_build(const char* label);
const char* game_code_build();

} // namespace zelk
