#pragma once
// The quit confirmation message in the game's own message table: every language's
// "system.msbt" gets the label MID_Tervalis_Quit_Confirm as the game loads it (a RomFS file
// edit, in memory only), with the attributes, style and per-message data of MID_Sys_Yes, so
// the game's Yes/No dialog can show it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelk::services::fs {
struct FileEditContext;
}

namespace zelk::port {

inline constexpr const char* kQuitMessageLabel = "MID_Tervalis_Quit_Confirm";

// Registers the edit once (start-up calls it before the RomFS prescan, play start again in the
// port options' order); a refused registration (the file system has started) logs a warning.
bool register_msg_patch();
bool is_system_msbt(const char* path);
void patch_msg_file(services::fs::FileEditContext* ctx, void* user);
// The rebuilt file with the quit message added, or empty (then *error says why, when worth
// saying); *notes gets one clause per section that needed special handling.
std::vector<uint8_t> add_msbt_messages(const uint8_t* bytes, size_t size, bool chinese, std::string* error,
                                       std::string* notes);
// True once at least one file received the messages.
bool messages_added();
void reset_messages_added();

} // namespace zelk::port
