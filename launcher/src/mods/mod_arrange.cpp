/*
 * Carries out changes to installed mods on disk: renumbering folders, writing part switches and
 * deleting. Folder text from the caller passes through resolve_mod_folder() before anything is
 * touched. The changing functions hold mods_lock() from that check to their last rename or
 * removal, while resolve_mod_folder() itself takes no lock and can be called under it. Reordering
 * goes through temporary names that the mod list knows how to restore after an interruption.
 */
#include "mods/mod_arrange.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <system_error>

#include "install_sessions.h"
#include "mods/mod_list.h"
#include "text.h"

namespace tervalis::mods {
namespace fs = std::filesystem;

namespace {

constexpr const char* kNotAMod = "That is not a mod folder.";

// Follows links; a broken link or an unreadable path counts as no folder.
bool is_dir_following(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::status(p, ec));
}

bool exists_following(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

std::string two_digits(size_t n) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02zu", n);
    return buf;
}

// Takes off leading marks and then one number: "-03-Foo" gives "Foo", and "01-02-Foo" gives
// "02-Foo".
std::string base_name(std::string_view name) {
    while (has_off_mark(name))
        name.remove_prefix(1);
    return std::string(strip_order_prefix(name));
}

} // namespace

Result<fs::path> resolve_mod_folder(const fs::path& game_dir, const std::string& folder) {
    using R = Result<fs::path>;
    const fs::path mods = mods_dir_of(game_dir);
    const fs::path rel(folder);
    if (folder.empty() || rel.is_absolute() || rel.has_root_path()) return R::failure(kNotAMod);
    fs::path clean;
    bool first = true;
    // Empty parts and inner "." parts are dropped, so "A//./B" becomes "A/B". A ".." is refused
    // wherever it stands, a "." only in front.
    for (const fs::path& part : rel) {
        const std::string p = part.string();
        if (p.empty()) continue;
        if (p == "..") return R::failure(kNotAMod);
        if (p == ".") {
            if (first) return R::failure(kNotAMod);
            continue;
        }
        clean /= part;
        first = false;
    }
    if (clean.empty()) return R::failure(kNotAMod);
    std::error_code e1, e2;
    // Links are resolved on both sides, so a link inside the mods folder that leads out of it is
    // refused below.
    const fs::path canon_mods = fs::canonical(mods, e1);
    const fs::path canon_mod = fs::canonical(mods / clean, e2);
    if (e1 || e2) return R::failure("That mod is not there any more.");
    // Compared part by part, not as text, so "/g/mods2/A" does not pass as lying in "/g/mods".
    auto m = canon_mods.begin();
    auto c = canon_mod.begin();
    for (; m != canon_mods.end(); ++m, ++c)
        if (c == canon_mod.end() || *m != *c) return R::failure(kNotAMod);
    // Nothing left after the shared parts means the path is the mods folder itself, which must not
    // be renamed or deleted as a mod.
    if (c == canon_mod.end()) return R::failure(kNotAMod);
    if (!is_dir_following(canon_mod / "romfs") && !is_dir_following(canon_mod / "exefs"))
        return R::failure("That folder is not a mod (no romfs or exefs folder in it).");
    // The path as named, not the resolved one: for a link, callers then rename or remove the link
    // and not the folder it leads to.
    return mods / clean;
}

Result<RenameMap> reorder_mods(const fs::path& game_dir, const std::vector<std::string>& order) {
    return reorder_mods(game_dir, order, {});
}

Result<RenameMap> reorder_mods(const fs::path& game_dir, const std::vector<std::string>& order,
                               const ReorderHooks& hooks) {
    using R = Result<RenameMap>;
    std::lock_guard lock(mods_lock());
    // With "last" the highest name wins, so the numbers must run downwards for the first entry of
    // the order to keep winning.
    const bool last = read_game_ini_key(game_dir, "fs", "mod_priority") == std::optional<std::string>("last");
    std::set<std::string> seen;
    for (const std::string& entry : order) {
        // A repeated entry would be planned for two renames, and the second would no longer find
        // its folder.
        if (entry.find('/') != std::string::npos || !seen.insert(entry).second)
            return R::failure("Only top-level mods can be reordered, each once.");
        if (auto r = resolve_mod_folder(game_dir, entry); !r) return R::failure(r.error());
    }
    if (order.empty()) return RenameMap{};
    // The prefix has two digits, and strip_order_prefix() recognises just that form.
    if (order.size() >= 100) return R::failure("More than 99 mods: reorder them by renaming their folders.");

    struct Move {
        std::string old_name, new_name, temp;
    };
    std::vector<Move> moves;
    for (size_t i = 0; i < order.size(); ++i) {
        const std::string& entry = order[i];
        // One off mark is kept in front of the number, so a switched-off mod stays off. At the
        // first of three places "-Foo" becomes "-01-Foo", or "-03-Foo" with "last". Entries that
        // already have the right name are not moved.
        std::string name = has_off_mark(entry) ? entry.substr(0, 1) : std::string();
        name += two_digits(last ? order.size() - i : i + 1) + "-" + base_name(entry);
        if (name != entry) moves.push_back({entry, name, {}});
    }
    if (moves.empty()) return RenameMap{};

    const fs::path mods = mods_dir_of(game_dir);
    std::set<std::string> moving;
    for (const Move& m : moves)
        moving.insert(m.old_name);
    RenameMap map;
    for (const Move& m : moves) {
        // A taken name is no obstacle if its present owner is moving too, since the first pass
        // clears it. New names cannot collide with each other because their numbers differ.
        if (exists_following(mods / m.new_name) && !moving.count(m.new_name))
            return R::failure("There is already a folder named " + m.new_name + ": rename it first.");
        map[m.old_name] = m.new_name;
    }

    // Every folder gets a temporary name before one gets its final name. Swapping "01-X" and
    // "02-X" directly would fail, as each target is still in use. The old name is part of the
    // temporary one so that recover_reorder_leftovers() can restore it.
    for (size_t k = 0; k < moves.size(); ++k) {
        moves[k].temp = ".tv-reorder-" + std::to_string(k) + "-" + moves[k].old_name;
        std::error_code ec;
        fs::rename(mods / moves[k].old_name, mods / moves[k].temp, ec);
        if (ec) {
            // Puts back the folders already moved, latest first; a failure here is ignored and the
            // first error is the one reported.
            for (size_t back = k; back-- > 0;) {
                std::error_code ignored;
                fs::rename(mods / moves[back].temp, mods / moves[back].old_name, ignored);
            }
            return R::failure("Could not rename " + moves[k].old_name + ": " + ec.message());
        }
    }
    if (hooks.stop_after_first_pass) return map;
    for (const Move& m : moves) {
        std::error_code ec;
        fs::rename(mods / m.temp, mods / m.new_name, ec);
        // Folders not yet reached keep their temporary names until list_mods() next runs and gives
        // them their old names back.
        if (ec) return R::failure("Could not rename to " + m.new_name + ": " + ec.message());
    }
    return map;
}

// Answers the mod's folder text after the change, which differs from the given one when switching
// on removes an off mark.
Result<std::string> set_mod_parts(const fs::path& game_dir, const std::string& folder, bool romfs,
                                  bool exefs) {
    using R = Result<std::string>;
    std::lock_guard lock(mods_lock());
    auto resolved = resolve_mod_folder(game_dir, folder);
    if (!resolved) return R::failure(resolved.error());
    fs::path dir = *resolved;
    std::string text = folder;
    const size_t slash = folder.rfind('/');
    if (slash != std::string::npos) {
        const std::string parent = folder.substr(0, slash);
        std::string_view rest = parent;
        // Looks at the parent folders one at a time. For "-Pack/Sub/Mod" the part "-Pack" is found
        // and the change refused, because mod.ini cannot switch on what a parent's name switches
        // off.
        while (!rest.empty()) {
            const size_t cut = rest.find('/');
            if (has_off_mark(rest.substr(0, cut)))
                return R::failure("This mod is off because its folder " + parent +
                                  " starts with - or _: rename that folder to switch it on.");
            rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
        }
    }
    const std::string own = dir.filename().string();
    // Turning a part on needs a name without marks, so "--Foo" becomes "Foo". With both parts off
    // the name is left as it is.
    if ((romfs || exefs) && has_off_mark(own)) {
        std::string_view bare = own;
        while (has_off_mark(bare))
            bare.remove_prefix(1);
        if (bare.empty()) return R::failure("This mod's folder name is only - or _: rename it first.");
        const fs::path target = dir.parent_path() / std::string(bare);
        if (exists_following(target))
            return R::failure("There is already a folder named " + std::string(bare) +
                              ": rename one of them first.");
        std::error_code ec;
        fs::rename(dir, target, ec);
        if (ec) return R::failure("Could not rename the mod's folder: " + ec.message());
        dir = target;
        text = slash == std::string::npos ? std::string(bare)
                                          : folder.substr(0, slash) + "/" + std::string(bare);
    }
    // Written beside the real file and renamed over it, so a failed write leaves the previous
    // mod.ini in place.
    const fs::path tmp = dir / "mod.ini.tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    const std::string ini = mod_ini_text(romfs, exefs);
    std::error_code ec;
    if (!f) ec.assign(errno, std::generic_category());
    if (f && std::fwrite(ini.data(), 1, ini.size(), f) != ini.size())
        ec.assign(errno, std::generic_category());
    // Buffered data may reach the disk only at closing, so fclose() is checked as well. An earlier
    // error is kept.
    if (f && std::fclose(f) != 0 && !ec) ec.assign(errno, std::generic_category());
    if (!ec) fs::rename(tmp, dir / "mod.ini", ec);
    if (ec) return R::failure("Could not write mod.ini: " + ec.message());
    return text;
}

Status delete_mod(const fs::path& game_dir, const std::string& folder) {
    std::lock_guard lock(mods_lock());
    auto resolved = resolve_mod_folder(game_dir, folder);
    if (!resolved) return Status::failure(resolved.error());
    std::error_code ec;
    // remove_all() does not follow links: for a linked mod the link goes and its target stays.
    fs::remove_all(*resolved, ec);
    if (ec) return Status::failure("Could not delete the mod: " + ec.message());
    return {};
}

} // namespace tervalis::mods
