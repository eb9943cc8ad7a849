/*
 * Decides which set-up steps a layout has and whether each is finished. One table per layout pairs
 * an id and a title with a done-check; setup_steps walks the table in order, and setup_done asks
 * for the same list with nothing running and wants "done" in every row. The checks look at files
 * and their times, while python_env_ok and build_up_to_date also run a check command. The last
 * answer of build_up_to_date sits in a mutex-guarded cache, keyed by the files it depends on,
 * until the key changes or forget_build_check empties it.
 */
#include "setup/steps.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <mutex>
#include <system_error>
#include <tuple>

#include "cpu_flavour.h"
#include "dump_check.h"
#include "file_io.h"
#include "game_ini.h"
#include "ini.h"
#include "platform/tool_names.h"
#include "setup/hook_sites.h"
#include "setup/shaders.h"
#include "setup/step_child.h"
#include "setup/tool_commands.h"
#include "setup_paths.h"
#include "text.h"

namespace tervalis::setup {
namespace {

namespace fs = std::filesystem;

constexpr std::array<const char*, 6> kModules = {"main", "sdk", "subsdk0", "subsdk1", "subsdk2", "rtld"};

bool package_mode(const Layout& l) {
    return l.package_tools.has_value();
}

// Stricter than lift_done: current libraries are not enough while the mod sites have an error or a
// mod brings new ones. lift_detail words the same two conditions for the player.
bool lift_step_done(const Layout& l) {
    return lift_done(l) && !mod_sites_error(l) && mods_with_new_sites(l).empty();
}
bool harness_done(const Layout& l) {
    return is_plain_file(harness_path(l)) && shaders_done(l);
}
bool shader_step_done(const Layout& l) {
    return shaders_done(l) && lighting_edit_done(l);
}
bool textures_step_done(const Layout& l) {
    return textures_done(l.repo);
}

// The step names the game program the player will have.
constexpr const char* kBuildExeTitle = platform::kToolNames.game_exe == std::string_view("Tervalis.exe")
                                           ? "Build Tervalis.exe"
                                           : "Build Tervalis";

struct StepRow {
    const char* id;
    const char* title;
    bool (*done)(const Layout&);
};

// Row order is the order of the list. first_step_id repeats the first id of each table by hand, so
// a new first row needs a change there too.
constexpr StepRow kCheckoutSteps[] = {
    {"python", "Python environment", python_env_ok},
    {"exefs", "Game code from your dump", exefs_done},
    {"lift", "Recompile the game code", lift_step_done},
    {"textures", "Texture transcoder sources", textures_step_done},
    {"exe", kBuildExeTitle, exe_done},
    {"harness", "Shader translator", harness_done},
    {"shaders", "Translate the shaders", shader_step_done},
    {"ini", "Write Tervalis.ini", ini_done},
};

constexpr StepRow kPackageSteps[] = {
    {"build", "Recompile the game code from your dump", build_up_to_date},
    {"shaders", "Translate the shaders", shader_step_done},
    {"ini", "Write Tervalis.ini", ini_done},
};

// An error in the mod sites hides the list of new ones; with neither, the detail stays empty.
std::string lift_detail(const Layout& l) {
    if (const auto error = mod_sites_error(l)) return *error;
    const auto mods = mods_with_new_sites(l);
    if (mods.empty()) return "";
    return "new hook sites from " + join(mods, ", ") + ": Set up lifts the game with them";
}

// The key of the package build check: what the check script's answer depends on.
struct BuildKey {
    fs::file_time_type done_time;
    uintmax_t done_size = 0;
    std::optional<fs::file_time_type> exe_time;
    uint64_t mods_digest = 0;
    // Empty when the file's time cannot be read, so creating or deleting Tervalis.ini changes the
    // key just as an edit does.
    std::optional<fs::file_time_type> ini_time;
    bool operator==(const BuildKey&) const = default;
};

// key and result belong together and change under the mutex; without a key, result means nothing.
struct BuildCache {
    std::mutex mutex;
    std::optional<BuildKey> key;
    bool result = false;
};

BuildCache& build_cache() {
    static BuildCache cache;
    return cache;
}

// Digests the path, size and time of each entry directly inside mods/<mod>/exefs, without reading
// contents or entering deeper folders. With no mods folder the list is empty and only the count 0
// is hashed.
uint64_t mods_code_digest(const fs::path& game_dir) {
    std::vector<std::tuple<std::string, uintmax_t, int64_t>> entries;
    std::error_code ec;
    for (fs::directory_iterator mod(game_dir / "mods", ec), end; !ec && mod != end; mod.increment(ec)) {
        // A mod without an exefs folder sets this code and ends only the inner loop; sharing ec
        // would end the walk over the remaining mods.
        std::error_code inner;
        for (fs::directory_iterator f(mod->path() / "exefs", inner); !inner && f != end; f.increment(inner)) {
            std::error_code meta;
            // Anything but a regular file counts with size 0, so its path and time still take
            // part.
            const uintmax_t size = f->is_regular_file(meta) ? f->file_size(meta) : 0;
            const auto time = f->last_write_time(meta);
            entries.emplace_back(f->path().string(), size,
                                 static_cast<int64_t>(time.time_since_epoch().count()));
        }
    }
    // Directory order is unspecified; sorting gives the same files the same digest on each run.
    std::sort(entries.begin(), entries.end());
    // FNV-1a over the sorted list and its length.
    uint64_t h = 1469598103934665603ull;
    auto mix = [&](const void* data, size_t n) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < n; ++i)
            h = (h ^ p[i]) * 1099511628211ull;
    };
    const size_t count = entries.size();
    mix(&count, sizeof count);
    for (const auto& [path, size, time] : entries) {
        // The extra byte is the string's terminating null, which marks where the path ends: "a"
        // feeds 'a' and then 0.
        mix(path.data(), path.size() + 1);
        mix(&size, sizeof size);
        mix(&time, sizeof time);
    }
    return h;
}

// A managed value matches its expected path as written, or, when relative,
// once resolved against the game folder (the headless prepare writes those).
bool ini_value_matches(const std::string& found, const std::string& expected, const fs::path& game_dir) {
    const std::string value = replace_all(found, "\\", "/");
    if (value == expected) return true;
    // An empty side matches only another empty one, which the line above has already accepted. An
    // absolute path gets no second chance through the game folder.
    if (value.empty() || expected.empty() || fs::path(value).is_absolute()) return false;
    // Normalised as text, so neither file has to exist: with the game in C:/Game, "cache/./spirv"
    // becomes C:/Game/cache/spirv and matches that expected path.
    return slash_path((game_dir / value).lexically_normal()) ==
           slash_path(fs::path(expected).lexically_normal());
}

} // namespace

const char* first_step_id(const Layout& l) {
    return package_mode(l) ? "build" : "python";
}

std::string step_title(const Layout& l, const std::string& id) {
    // Generic because the two tables are arrays of different lengths. Only the layout's own table
    // is searched, so "lift" in a package comes back as the plain id.
    const auto check = [&](const auto& table) -> std::optional<std::string> {
        for (const StepRow& row : table)
            if (id == row.id) return row.title;
        return std::nullopt;
    };
    return (package_mode(l) ? check(kPackageSteps) : check(kCheckoutSteps)).value_or(id);
}

std::vector<SetupStep> setup_steps(const Layout& l, const std::optional<std::string>& running) {
    std::vector<SetupStep> out;
    const bool package = package_mode(l);
    const auto add = [&](const StepRow& row) {
        SetupStep s{row.id, row.title, "", ""};
        // The running id is tested first, so that step's done-check is not called while it works
        // and its half-written output is not judged.
        s.state = running && *running == row.id ? "running" : row.done(l) ? "done" : "todo";
        if (!package && s.id == "lift") s.detail = lift_detail(l);
        out.push_back(std::move(s));
    };
    if (package)
        for (const StepRow& r : kPackageSteps)
            add(r);
    else
        for (const StepRow& r : kCheckoutSteps)
            add(r);
    return out;
}

bool setup_done(const Layout& l) {
    const auto steps = setup_steps(l, std::nullopt);
    return std::all_of(steps.begin(), steps.end(), [](const SetupStep& s) { return s.state == "done"; });
}

bool python_env_ok(const Layout& l) {
    const fs::path python = setup_python_path(l);
    // The file test comes first, so no process is started for an interpreter that is not there.
    return is_plain_file(python) && run_check(python_import_check(python.string()));
}

// Done means that all modules exist, that main has an acceptable header, and that source.txt names
// the dump folder chosen now.
bool exefs_done(const Layout& l) {
    const fs::path dir = exefs_dir(l);
    for (const char* m : kModules)
        if (!is_plain_file(dir / m)) return false;
    std::ifstream main(dir / "main", std::ios::binary);
    unsigned char h[16] = {};
    if (!main.read(reinterpret_cast<char*>(h), sizeof h)) return false;
    if (h[0] != 'N' || h[1] != 'S' || h[2] != 'O' || h[3] != '0') return false;
    // Bytes 12 to 15, lowest first. The top byte is cast before its shift because 128 << 24 does
    // not fit a signed 32-bit int.
    const uint32_t flags = h[12] | h[13] << 8 | h[14] << 16 | static_cast<uint32_t>(h[15]) << 24;
    // 0x87 selects bits 0, 1, 2 and 7, and one of them set is enough to refuse the file: 0x3F
    // leaves 0x07 and fails, 0x38 leaves 0 and passes.
    if (flags & 0x87) return false;
    const auto source = read_file(dir / "source.txt");
    const std::string text = source ? source.value() : std::string();
    return std::string(trim(text.substr(0, text.find('\n')))) == slash_path(l.exefs);
}

bool lift_done(const Layout& l) {
    const auto main_time = modified_time(exefs_dir(l) / "main");
    for (const char* m : kModules) {
        const fs::path lib = lift_build_dir(l.repo) / lifted_lib_name(m);
        if (!is_plain_file(lib)) return false;
        // Without a readable time for main only the libraries' existence counts. Otherwise each
        // must be at least as new as main; equal times pass.
        if (main_time) {
            const auto lib_time = modified_time(lib);
            if (!lib_time || *lib_time < *main_time) return false;
        }
    }
    return true;
}

bool textures_done(const fs::path& repo) {
    return is_plain_file(repo / "tools" / "textures" / "third_party" / "astc-encoder" / "Source" /
                         "astcenc.h");
}

bool build_up_to_date(const Layout& l) {
    if (!package_mode(l)) return false;
    const fs::path done = l.game_dir / "build" / "done.json";
    std::error_code ec;
    BuildKey key;
    // A missing done.json or game program ends the check here or just below, before the mods are
    // walked or a child is started.
    key.done_time = fs::last_write_time(done, ec);
    if (ec) return false;
    key.done_size = fs::file_size(done, ec);
    if (ec) return false;
    const fs::path exe = game_exe_path(l);
    if (!is_plain_file(exe)) return false;
    key.exe_time = modified_time(exe);
    key.mods_digest = mods_code_digest(l.game_dir);
    key.ini_time = modified_time(l.game_dir / "Tervalis.ini");
    BuildCache& cache = build_cache();
    {
        // Locked only for the lookup, so other callers are not held up while the check command
        // runs. Two callers that both miss may each run it.
        std::lock_guard lock(cache.mutex);
        if (cache.key && *cache.key == key) return cache.result;
    }
    const bool result =
        run_check(package_check_command(platform::kToolNames, setup_python_path(l).string(),
                                        l.package_tools->string(), l.game_dir.string(), build_cpu()));
    std::lock_guard lock(cache.mutex);
    // The key was read before the command ran, so a file changed meanwhile gives a different key
    // next time and the check runs again.
    cache.key = key;
    cache.result = result;
    return result;
}

void forget_build_check() {
    BuildCache& cache = build_cache();
    std::lock_guard lock(cache.mutex);
    cache.key.reset();
}

bool ini_done(const Layout& l) {
    const auto doc = ini_read_file(game_ini_path(l.game_dir));
    if (!doc) return false;
    // A missing managed key reads as "", which matches only an empty expected value.
    for (const ManagedKey& m : managed_ini_paths(l))
        if (!ini_value_matches(ini_get(*doc, m.section, m.key).value_or(""), m.value, l.game_dir))
            return false;
    return true;
}

} // namespace tervalis::setup
