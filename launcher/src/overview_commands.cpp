/*
 * Answers two page commands from a configuration loaded anew on each call. One reports as JSON
 * where the repository, run folder and game executable are. The other walks the dump's RomFS roots
 * in order, takes the first copy of a listed layout archive and decodes it in memory when it is
 * stored compressed. Failures come back as sentences in a Result and become error answers in the
 * command functions at the end.
 */
#include "overview_commands.h"

#include <algorithm>
#include <memory>
#include <system_error>

#include <zstd.h>

#include "dump_check.h"
#include "file_io.h"
#include "layout.h"
#include "setup_paths.h"
#include "text.h"

namespace tervalis {
namespace fs = std::filesystem;

namespace {

// The error_code overload makes a missing or unreadable path count as "no file" instead of
// throwing.
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

} // namespace

std::string overview_json(const LauncherConfig& config) {
    ojson out = ojson::object();
    const auto repo = find_repo_dir(config);
    // Both branches write the same keys in the same order, so the page can read every member
    // whether or not a repository was found. Here repo_dir echoes the configured text unchanged.
    if (!repo) {
        out["repo_dir"] = config.repo_dir;
        out["repo_ok"] = false;
        out["game_dir"] = "";
        out["exe"] = "";
        out["exe_exists"] = false;
        out["repo_problem"] = repo_problem(config);
        // A package extracted in part is still a package: no repository to choose.
        out["package"] = package_tools_dir().has_value() || incomplete_package().has_value();
        out["runtime_problem"] = runtime_problem().value_or("");
        return out.dump();
    }
    Layout layout;
    layout.repo = *repo;
    layout.game_dir = game_dir_for(config.game_dir, *repo);
    layout.package_tools = package_tools_dir();
    const fs::path exe = game_exe_path(layout);
    out["repo_dir"] = slash_path(*repo);
    out["repo_ok"] = true;
    out["game_dir"] = slash_path(layout.game_dir);
    out["exe"] = slash_path(exe);
    out["exe_exists"] = is_file(exe);
    out["repo_problem"] = "";
    out["package"] = layout.package_tools.has_value();
    // The game cannot start without the runtime the launcher ships: Play is not ready.
    out["runtime_problem"] = runtime_problem().value_or("");
    return out.dump();
}

std::vector<fs::path> romfs_roots(const fs::path& dump) {
    std::vector<fs::path> roots = {dump / "romfs", dump / "base" / "romfs"};
    std::error_code ec;
    fs::directory_iterator it(dump / "updates", ec);
    // When "updates" cannot be opened, ec is already set and the loop is skipped, leaving the two
    // fixed roots. The roots are not checked for existence; the caller's file tests do that.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
        roots.push_back(it->path() / "romfs");
    return roots;
}

Result<std::string> unzstd(std::string_view packed) {
    std::unique_ptr<ZSTD_DStream, size_t (*)(ZSTD_DStream*)> stream(ZSTD_createDStream(), ZSTD_freeDStream);
    if (!stream || ZSTD_isError(ZSTD_initDStream(stream.get())))
        return Result<std::string>::failure("the zstd decoder could not be set up");
    constexpr size_t kStep = 8192;
    std::string out;
    // The first frame's announced size (when it is stated and sane) saves regrowing the buffer.
    const unsigned long long announced = ZSTD_getFrameContentSize(packed.data(), packed.size());
    // The size is only a hint, as the loop grows the buffer anyway. The extra step counts because
    // each pass enlarges the text by 8192 before decoding: for 10000 announced bytes, 18192 are
    // reserved and the second pass's 16384 still fit.
    if (announced != ZSTD_CONTENTSIZE_UNKNOWN && announced != ZSTD_CONTENTSIZE_ERROR &&
        announced < (1ull << 30))
        out.reserve(size_t(announced) + kStep);
    ZSTD_inBuffer input{packed.data(), packed.size(), 0};
    size_t last = 0; // 0 once a frame has ended (an empty input is no frame at all)
    bool any = false;
    // Decoding goes on after the input is used up while a frame is open, since the decoder may
    // still hold output. A 10000-byte frame gives 8192 bytes, then 1808 with last at 0, which ends
    // the loop.
    while (input.pos < input.size || (any && last != 0)) {
        const size_t at = out.size();
        out.resize(at + kStep);
        ZSTD_outBuffer output{out.data() + at, kStep, 0};
        last = ZSTD_decompressStream(stream.get(), &output, &input);
        any = true;
        // Cuts off the part of the step the decoder did not fill, so the next pass appends right
        // after real data.
        out.resize(at + output.pos);
        if (ZSTD_isError(last)) return Result<std::string>::failure(ZSTD_getErrorName(last));
        // All input taken and the output not filled: the decoder needs more than there is.
        if (input.pos == input.size && output.pos < kStep && last != 0)
            return Result<std::string>::failure("incomplete frame");
    }
    if (!any) return Result<std::string>::failure("incomplete frame");
    return out;
}

Result<std::string> read_game_layout(const LauncherConfig& config, const std::string& name) {
    using R = Result<std::string>;
    // Only an exact match with the list goes on to be joined into a path.
    if (std::find(kLayoutNames.begin(), kLayoutNames.end(), name) == kLayoutNames.end())
        return R::failure(format_message("not a layout the launcher reads: {}", {name}));
    if (config.dump_dir.empty()) return R::failure("no game files chosen yet");
    const fs::path dump = fs::path(config.dump_dir);
    // The first root holding the archive decides: a copy that cannot be read or unpacked ends the
    // search with its error, and later roots are not tried. Within a root the ".zst" copy wins
    // over the plain one.
    for (const fs::path& root : romfs_roots(dump)) {
        const fs::path file = root / "Layout" / fs::path(name); // "/" splits into parts
        fs::path packed = file;
        packed += ".zst";
        if (is_file(packed)) {
            auto bytes = read_file(packed);
            if (!bytes)
                return R::failure(format_message("cannot read {}: {}", {packed.string(), bytes.error()}));
            auto plain = unzstd(bytes.value());
            if (!plain)
                return R::failure(format_message("cannot unpack {}: {}", {packed.string(), plain.error()}));
            return plain;
        }
        if (is_file(file)) {
            auto bytes = read_file(file);
            if (!bytes)
                return R::failure(format_message("cannot read {}: {}", {file.string(), bytes.error()}));
            return bytes;
        }
    }
    return R::failure(format_message("{} is not in the chosen game files", {name}));
}

Answer do_get_overview(App&, const CommandArgs&) {
    return Answer::json_text(overview_json(load_config()));
}

Answer do_read_game_layout(App&, const CommandArgs& a) {
    auto bytes = read_game_layout(load_config(), a[0].get<std::string>());
    return bytes ? Answer::bytes(std::move(bytes.value())) : Answer::error(bytes.error());
}

} // namespace tervalis
