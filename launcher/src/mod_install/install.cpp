/*
 * Installs the mods picked from an opened source into the game's mods folder. install_picks checks
 * all the picks first, then hands them one by one to install_one, which builds each mod in a
 * temporary folder and renames it into place, so a half-copied mod never stands under its final
 * name. The session found by its ID tells where the source lies and whether its files may be
 * moved. Progress is reported in bytes along the way, and the session is dropped only once the
 * last pick is in.
 */
#include "mod_install/install.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "disk_need.h"
#include "dump_check.h"
#include "install_sessions.h"
#include "mod_install/progress.h"
#include "mod_install/safe_names.h"
#include "mod_install/session.h"
#include "mods/mod_arrange.h"
#include "mods/mod_list.h"
#include "platform/disk_space.h"
#include "platform/process.h"
#include "text.h"

namespace tervalis::mods {
namespace fs = std::filesystem;

namespace {

const char* const kCompanions[] = {"mod.json",  "mod.ini",    "source.json", "thumb.png",
                                   "thumb.jpg", "thumb.jpeg", "thumb.webp",  "readme.txt",
                                   "readme.md", "README.txt", "README.md"};
const char* const kThumbExts[] = {"png", "jpg", "jpeg", "webp"};

// The process ID keeps two launchers apart and the sequence number two calls in one process:
// "old-" with suffix "-Foo" might give the prefix followed by "old-412-8-Foo".
std::string temp_name(const char* kind, const std::string& suffix = {}) {
    return std::string(kInstallPrefix) + kind + std::to_string(platform::current_process_id()) + "-" +
           std::to_string(next_install_seq()) + suffix;
}

struct Resolved {
    std::string name;
    fs::path source;
};

void write_pretty(const fs::path& file, const ojson& value) {
    // Keys in byte order: a sorted copy of the object.
    const nlohmann::json sorted = nlohmann::json::parse(value.dump());
    if (FILE* f = std::fopen(file.c_str(), "wb")) {
        const std::string text = sorted.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
}

// Follows links, so a link to a regular file counts as a file; copy_tree, in contrast, skips
// links. Errors and missing paths give false.
bool is_file_following(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(fs::status(p, ec));
}

// What copy_tree writes for a folder: the folder, its files and folders, no links.
void add_tree_need(const fs::path& folder, DiskNeed& need) {
    need.add_folder();
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        const fs::file_status s = it->symlink_status(sec);
        if (sec || fs::is_symlink(s)) continue;
        if (fs::is_directory(s)) {
            add_tree_need(it->path(), need);
            continue;
        }
        const auto size = it->file_size(sec);
        // A file whose size cannot be read is still added, with 0 bytes.
        need.add_file(sec ? 0 : size);
    }
}

// Moves or copies the parts into the staging folder, adds the companion files, swaps the result
// with an installed mod of that name, and last writes the download's details. Until the swap is
// done, a failure goes through `fail`, which leaves the mod installed before as it was.
Status install_one(const fs::path& mods, const Resolved& pick, const InstallSession& session,
                   InstallReport& report) {
    // Staging lies inside the mods folder, so the final rename stays in one directory and has no
    // data to copy.
    const fs::path staging = mods / temp_name("new-");
    std::vector<std::pair<fs::path, fs::path>> moved;
    const auto fail = [&](std::string message) {
        // Parts moved out of the session go back, so another try finds them.
        for (const auto& [from, to] : moved) {
            std::error_code ignored;
            fs::rename(to, from, ignored);
        }
        // Must follow the loop above: removed earlier, staging would take the moved parts with it
        // and the session would lose them.
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        return Status::failure(std::move(message));
    };
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec) return fail(ec.message());
    std::vector<std::pair<fs::path, fs::path>> copies;
    for (const char* part : {"romfs", "exefs"}) {
        const auto found = find_child_folder(pick.source, part);
        if (!found) continue;
        // An unpacked archive is the session's own: its parts are moved, so a
        // mod needs no second copy of its size. A player's folder is copied.
        if (session.staging) {
            fs::rename(*found, staging / part, ec);
            if (!ec) {
                moved.emplace_back(*found, staging / part);
                // A moved part counts at once with its full size, because the total set in
                // install_picks includes it like a copied one.
                progress_add(folder_stats(staging / part).bytes);
                continue;
            }
        }
        // Also reached when the rename failed, so a part that cannot be moved is copied instead.
        copies.emplace_back(*found, staging / part);
    }
    const std::string what = "install " + pick.name;
    const auto room = platform::disk_room(mods);
    // Only the parts still to be copied and the companion files are added; moved parts are already
    // on the disk. If the free space is unknown, the block size of 1 is a filler and the check
    // below is skipped.
    DiskNeed need(room ? room->block_size : 1);
    for (const auto& [from, to] : copies)
        add_tree_need(from, need);
    for (const char* name : kCompanions) {
        if (!is_file_following(pick.source / name)) continue;
        const auto size = fs::file_size(pick.source / name, ec);
        need.add_file(ec ? 0 : size);
    }
    if (room)
        if (const auto shortfall = room_shortfall(what, need, *room, slash_path(mods)))
            return fail(*shortfall);
    for (const auto& [from, to] : copies)
        if (Status s = copy_tree(from, to); !s) {
            // The disk filled while we copied (something else wrote to it): the
            // sentence with the amounts, not the bare system text.
            const auto now = platform::disk_room(mods);
            // Less than 1 MiB left (1 << 20 = 1,048,576 bytes) is taken as a full disk; with more
            // free, the copy's own error is given.
            if (room && now && now->free_bytes < (1u << 20))
                return fail(not_enough_space(what, need.bytes(), room->free_bytes, slash_path(mods)));
            return fail(s.error());
        }
    for (const char* name : kCompanions) {
        if (!is_file_following(pick.source / name)) continue;
        fs::copy_file(pick.source / name, staging / name, fs::copy_options::overwrite_existing, ec);
        if (ec) return fail(std::string("Could not copy ") + name + ": " + ec.message());
    }
    const fs::path target = mods / pick.name;
    std::error_code st;
    // symlink_status does not follow links, so even a link to nowhere counts as an existing target
    // and is moved aside.
    if (!fs::exists(fs::symlink_status(target, st))) {
        fs::rename(staging, target, ec);
        if (ec) return fail("Could not install " + pick.name + ": " + ec.message());
    } else {
        // The mod.ini of the installed mod wins over the one from the source, so a reinstall keeps
        // its settings.
        if (is_file_following(target / "mod.ini")) {
            fs::copy_file(target / "mod.ini", staging / "mod.ini", fs::copy_options::overwrite_existing, ec);
            if (ec) return fail("Could not keep mod.ini: " + ec.message());
        }
        const fs::path old = mods / temp_name("old-", "-" + pick.name);
        // The old mod is renamed away, not deleted, so it can be put back if the second rename
        // fails. It is deleted only after the new one is in place, and an error in that last step
        // does not fail the install.
        fs::rename(target, old, ec);
        if (ec) return fail("Could not replace " + pick.name + " (is a file of it open?): " + ec.message());
        fs::rename(staging, target, ec);
        if (ec) {
            std::error_code ignored;
            fs::rename(old, target, ignored);
            return fail("Could not replace " + pick.name + ": " + ec.message());
        }
        std::error_code ignored;
        fs::remove_all(old, ignored);
    }
    // From here on the mod is in place. A mod.json or thumbnail that came with the mod is kept and
    // only a missing one is filled in, while source.json is always written anew from the download.
    if (const auto& d = session.download) {
        if (!fs::exists(target / "mod.json", st)) {
            ojson manifest;
            manifest["name"] = d->name;
            if (d->version) manifest["version"] = *d->version;
            if (d->author) manifest["author"] = *d->author;
            if (d->description) manifest["description"] = *d->description;
            write_pretty(target / "mod.json", manifest);
        }
        write_pretty(target / "source.json", d->source);
        bool has_thumb = false;
        for (const char* ext : kThumbExts)
            has_thumb = has_thumb || fs::exists(target / (std::string("thumb.") + ext), st);
        if (!has_thumb && d->thumbnail)
            fs::copy_file(*d->thumbnail, target / d->thumbnail->filename(),
                          fs::copy_options::overwrite_existing, st);
    }
    report.names.push_back(pick.name);
    return {};
}

} // namespace

// Stops at the first folder or file it cannot create or copy and leaves what it has written, so
// the caller has to clear the destination. Links are skipped, and files already there are
// overwritten.
Status copy_tree(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return Status::failure("Could not create a folder: " + ec.message());
    fs::directory_iterator it(source, ec);
    if (ec) return Status::failure("Could not read " + slash_path(source) + ": " + ec.message());
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        const fs::file_status s = it->symlink_status(sec);
        if (sec || fs::is_symlink(s)) continue;
        const fs::path to = destination / it->path().filename();
        if (fs::is_directory(s)) {
            if (Status r = copy_tree(it->path(), to); !r) return r;
            continue;
        }
        fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, sec);
        if (sec) return Status::failure("Could not copy a file: " + sec.message());
        const auto size = fs::file_size(to, sec);
        progress_add(sec ? 0 : size);
    }
    return {};
}

Result<InstallReport> install_picks(const fs::path& game_dir, const std::string& id,
                                    const std::vector<Pick>& picks, bool win) {
    using R = Result<InstallReport>;
    InstallReport report;
    {
        // Held until the session is dropped; the reordering at the end runs after its release.
        std::lock_guard lock(mods_lock());
        const fs::path mods = mods_dir_of(game_dir);
        const auto session = find_install_session(id);
        if (!session)
            return R::failure("That install was cancelled or has finished: look into the source again.");

        // All picks are checked before anything is written, so a bad name or path in the last one
        // leaves the mods folder untouched.
        std::vector<Resolved> resolved;
        for (const Pick& p : picks) {
            const std::string clean = safe_folder_name(p.name);
            // A name that would need cleaning is refused with a suggestion and not changed
            // silently. Spaces around it are forgiven.
            if (std::string(trim(p.name)) != clean)
                return R::failure("\"" + p.name + "\" cannot be a folder name: try \"" + clean + "\".");
            for (const Resolved& r : resolved)
                if (fold_ascii(r.name) == fold_ascii(clean))
                    return R::failure("Two mods would both be named " + clean + ".");
            fs::path source = session->root;
            if (!p.rel.empty()) {
                const auto rel = safe_entry_path(p.rel);
                if (!rel) return R::failure("That mod is not in the source.");
                source /= *rel;
            }
            resolved.push_back({clean, source});
        }
        uint64_t total = 0;
        for (const Resolved& r : resolved)
            for (const char* part : {"romfs", "exefs"})
                if (auto found = find_child_folder(r.source, part)) total += folder_stats(*found).bytes;
        set_progress("install", 0, total);

        for (const Resolved& r : resolved) {
            // Looked for again, since an earlier pick of the same source folder may have moved its
            // parts away.
            if (!find_child_folder(r.source, "romfs") && !find_child_folder(r.source, "exefs")) {
                clear_progress();
                return R::failure(r.name + ": that mod is not in the source any more.");
            }
            // Read before install_one, which may move the parts out of the source.
            if (folder_stats(r.source).patches) report.needs_setup = true;
            if (Status s = install_one(mods, r, *session, report); !s) {
                clear_progress();
                // Mods installed before the failure stay, so their number goes into the message.
                // The session is not dropped, which lets the rest be tried again.
                const size_t done = report.names.size();
                return R::failure(done ? s.error() + " (" + std::to_string(done) + " installed before it)"
                                       : s.error());
            }
        }
        drop_install_session(id);
        clear_progress();
    }
    // Puts the new mods first, in the order they were picked, and the others after them in their
    // present order: with A, B, C, D listed and C, D just installed, the order becomes C, D, A, B.
    if (win && !report.names.empty()) {
        const ModList list = list_mods(game_dir);
        std::vector<std::string> order;
        for (const std::string& n : report.names)
            for (const ModItem& m : list.mods)
                if (m.top_level && m.folder == n) order.push_back(n);
        for (const ModItem& m : list.mods)
            if (m.top_level &&
                std::find(report.names.begin(), report.names.end(), m.folder) == report.names.end())
                order.push_back(m.folder);
        const auto reordered = reorder_mods(game_dir, order);
        // The mods are already installed at this point, so a failed reordering is only noted in
        // the report.
        if (!reordered) report.note = reordered.error();
    }
    return report;
}

std::string install_report_json(const InstallReport& report) {
    ojson j;
    j["names"] = report.names;
    j["needs_setup"] = report.needs_setup;
    j["note"] = report.note ? ojson(*report.note) : ojson(nullptr);
    return compact_json(j);
}

} // namespace tervalis::mods
