#pragma once
// The save-path rewrite callback: the file-system services pass every path of a named file
// system (the game's save) through it before they use it. Called with the file system's name,
// the path (rewritten in place) and 1 when the path is about to be made (CreateDirectory), else
// 0. One process-wide atomic word: null, the start, means no rewriting.
#include <string>

namespace zelk::services {

using SavePathHook = void (*)(const char* service_name, std::string* path, int for_write);

// Atomically puts the callback in place of the one before (null switches rewriting off).
void set_save_path_hook(SavePathHook hook);
SavePathHook save_path_hook();
// Runs the callback when one is set; the path is left alone otherwise.
void apply_save_path_hook(const char* service_name, std::string* path, int for_write);

} // namespace zelk::services
