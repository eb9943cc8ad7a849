#pragma once
// The settings of the demo's run as the demo's own code reads them, the way a title reads its
// configuration: the environment's override first (ZELK_<SECTION>_<KEY>), then the INI the run
// was started with (--ini, else ZELK_INI, else Tervalis.ini in the run folder). The demo uses
// them to choose how long its frame loop goes on.
#include <string>

// Keeps the command line the executable was started with (its --ini).
void demo_keep_command_line(int argc, char** argv);
// Whether the command line asks for a headless run.
bool demo_headless_argument();
// The value, empty when the setting is absent.
std::string demo_run_setting(const char* section, const char* key);
