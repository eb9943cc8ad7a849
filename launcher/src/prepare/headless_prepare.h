// The set-up without a window ("--prepare --game <dump folder or .nup>"): the
// package unpacked, the whole set-up run with progress and log lines on
// standard output, the game INI written with paths relative to the game
// folder. Exit code 0 when the game is ready to play, else 1.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "layout.h"
#include "result.h"

namespace tervalis::prepare {

// "progress " + the fraction (clamped, three decimals) + " " + the text.
std::string progress_line(double fraction, const std::string& text);
// The message's trimmed lines; several lines end with the first one again.
std::vector<std::string> final_message_lines(const std::string& text);

// The game INI with every managed path under the game folder made relative.
Status write_portable_ini(const std::filesystem::path& game_dir, const Layout& layout);

// The arguments after the program name; the result is the exit code.
int run_headless_prepare(const std::vector<std::string>& args);

} // namespace tervalis::prepare
