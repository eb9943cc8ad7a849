#pragma once
// The mod menu inside the game: a pick list of the installed mods on two tabs, RomFS and ExeFS,
// one row per mod and part; A switches the part in the mod's "mod.ini" (next start). The
// title's DLC entry opens it.
#include <qorn/mod_api.h>
#include <velorecomp/ctx>

#include <cstdint>
#include <vector>

namespace zelk::ui {

struct ModMenuRow {
    int32_t mod = -1; // index into the snapshot; -1 a placeholder
    uint8_t part = 0; // 0 RomFS, 1 ExeFS
    int32_t missing_sites = 0;
};

// Takes the mod snapshot and builds the rows (a placeholder for a part no mod has).
void build_mod_menu();
const std::vector<ModMenuRow>& mod_menu_rows();
// The pick list of the rows built last.
QornPickListRequest mod_menu_request();
// The DLC entry's action ("qorn.modmenu.acall"): X0 the entry; 9 when the list opened, else 1.
void open_mod_menu(GuestContext* ctx);

} // namespace zelk::ui
