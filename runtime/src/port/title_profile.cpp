// The built-in title profile. The game glue operations and the frame-step site table are
// empty stages until the port layer fills them in.
#include "port/title_profile.h"

#include "port/game_glue.h"

#include <mutex>
#include "guest/title_info.h"
#include "hid/play_settings_file.h"

namespace zelk {

void copy_title_profile(TitleProfile* out) {
    TitleProfile p;
    p.display_title = "Tervalis";
    p.update_version = "";
    p.ini_name = "Tervalis.ini";
    p.program_id = 0x04005A5A3C3CE000ull;
    p.game_base = kDefaultGameBase;
    p.nvn_level = 40;
    p.glue = builtin_game_glue();
    hid::install_title_profile(p);
    set_play_language_reader(hid::read_play_language);
    *out = p;
}

void load_title_profile() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (title_profile_published()) return;
        static TitleProfile copy;
        copy_title_profile(&copy);
        publish_title_profile(&copy);
    });
}

// Empty stage. Runs before the log is opened, so it logs nothing (as copy_title_profile).
void migrate_legacy_ini(const char* ini_name) { (void)ini_name; }

} // namespace zelk
