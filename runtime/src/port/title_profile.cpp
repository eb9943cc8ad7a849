// The built-in title profile. The game glue operations and the frame-step site table are
// empty stages until the port layer fills them in.
#include "port/title_profile.h"

#include "port/game_glue.h"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include "guest/title_info.h"
#include "hid/play_settings_file.h"
#include "platform/process.h"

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

// Runs before the log is opened: every failure is silent, start-up goes on with the INI the
// usual choice finds. The title INI is written as ".tmp" and renamed, so an interrupted write
// never leaves a partial INI that would block the migration for good.
void migrate_legacy_ini(const char* ini_name) {
    namespace fs = std::filesystem;
    if (!ini_name || !*ini_name) return;
    std::error_code ec;
    const fs::path target(ini_name);
    if (fs::exists(target, ec) && !fs::is_directory(target, ec)) return;
    if (!fs::is_regular_file("qorn.ini", ec)) return;
    std::string text;
    {
        std::FILE* in = platform::open_file("qorn.ini", "rb");
        if (!in) return;
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
            text.append(buffer, n);
        std::fclose(in);
    }
    const std::string from = "qorn.log", to = "Tervalis.log";
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    const std::string tmp = std::string(ini_name) + ".tmp";
    std::error_code gone;
    fs::remove(tmp, gone);
    std::FILE* out = platform::create_new_file(tmp);
    if (!out) return;
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    if (std::fclose(out) != 0 || !written || !platform::rename_file(tmp, ini_name))
        platform::remove_file(tmp);
}

} // namespace zelk
