/*
 * Fetches a mod archive and its thumbnail by running curl as a child process and polling both the
 * child and the size of the file it writes. download_mod refuses unsuitable files first, sweeps
 * old folders, makes a new one, waits for curl, compares the checksum, and only then adds the
 * thumbnail and opens the install session. Once the folder exists, each failure it returns removes
 * the folder again; on success the folder stays and its path goes to the session. A child must be
 * stopped or reaped before its folder is removed.
 */
#include "mod_browse/mod_download.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "mod_install/progress.h"
#include "setup/step_child.h"
#include "text.h"
#include "update/curl_request.h"
#include "update/self_update.h"

namespace tervalis::browse {

namespace fs = std::filesystem;

namespace {

constexpr size_t kErrorLimit = 8192;
constexpr auto kPoll = std::chrono::milliseconds(100);
constexpr auto kLeftoverAge = std::chrono::seconds(3600);
constexpr int kFolderAttempts = 16;

// Part of each folder name, so two downloads of this process that read the same clock time still
// get different names.
std::atomic<uint64_t> download_counter{1};

// Errors are dropped: this is clean-up, and the caller has its own result to report.
void remove_tree(const fs::path& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
}

// Gives 0 for a file that is not there, so a poll made before curl has created its output reads as
// no progress, not as a failure.
uint64_t size_of(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return ec ? 0 : size;
}

// The closing dash matters to the sweep: "tv-mod-dl-12-" does not match a folder of process 123.
std::string pid_prefix() {
    return kDownloadPrefix + std::to_string(platform::current_process_id()) + "-";
}

Result<fs::path> make_download_folder(const fs::path& temp) {
    for (int attempt = 0; attempt < kFolderAttempts; ++attempt) {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
        const fs::path folder = temp / (pid_prefix() + std::to_string(download_counter.fetch_add(1)) + "-" +
                                        std::to_string(ns < 0 ? 0 : ns));
        std::error_code ec;
        // create_directory returns false without an error when the folder already exists. Only
        // that case goes round again, with the next counter value; a real error ends the attempts
        // at once.
        if (fs::create_directory(folder, ec)) return folder;
        if (ec) return Result<fs::path>::failure("Could not create download folder: " + ec.message());
    }
    return Result<fs::path>::failure("Could not create a unique download folder.");
}

// Folders are cut off first, so a dot in a folder name is not taken for an extension: "a.b/pack"
// gives an empty string and "pack.v2.zip" gives "zip".
std::string extension_of(std::string_view name) {
    const size_t slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    const size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string() : fold_ascii(name.substr(dot + 1));
}

// curl writing to `target`, its standard output discarded and standard error
// kept (the first 8192 bytes).
struct Fetch {
    platform::Child child;
    std::unique_ptr<net::ErrorReader> errors;
    // Call it only while the child is unreaped, since the system may give a reaped process id to
    // another process. It returns after the wait, so the caller can then delete the output file.
    void stop() {
        platform::kill_process_tree(child.pid);
        (void)platform::wait_child_exit(child.pid);
        platform::reap_child(child.pid);
        if (errors) errors->finish();
    }
};

Result<Fetch> start_fetch(std::vector<std::string> args, bool keep_errors) {
    platform::ChildLaunch launch = site_curl();
    for (std::string& a : args)
        launch.args.push_back(std::move(a));
    launch.capture_stdout = false;
    launch.capture_errors = keep_errors;
    // Without kept errors nothing is captured, and `errors` stays null, which stop() allows for.
    if (!keep_errors) launch.capture_output = false;
    const auto child = platform::start_child(launch);
    if (!child) return Result<Fetch>::failure(child.error());
    Fetch f{*child, nullptr};
    if (keep_errors) f.errors = std::make_unique<net::ErrorReader>(child->err_fd, kErrorLimit);
    return f;
}

} // namespace

ojson source_record(const BrowseModItem& item, const BrowseFile& file) {
    ojson j = ojson::object();
    j["file"] = file.name;
    j["file_id"] = file.id;
    // A missing id or version is written as null, so the record has the same keys for every file.
    if (item.gamebanana_id)
        j["gamebanana_id"] = *item.gamebanana_id;
    else
        j["gamebanana_id"] = nullptr;
    j["id"] = item.id;
    j["kind"] = item.source;
    j["page_url"] = item.page_url;
    j["updated_at"] = item.updated_at;
    if (item.version)
        j["version"] = *item.version;
    else
        j["version"] = nullptr;
    return j;
}

void remove_download_leftovers(const fs::path& temp) {
    std::error_code ec;
    fs::directory_iterator it(temp, ec);
    if (ec) return;
    const std::string mine = pid_prefix();
    const auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // This process's own folders are passed over whatever their age, because another download
        // or an open session may still use them.
        if (name.size() < 10 || !name.starts_with(kDownloadPrefix) || name.starts_with(mine)) continue;
        std::error_code sec;
        const auto written = fs::last_write_time(it->path(), sec);
        // An entry whose time cannot be read is kept, and so is one exactly 3600 seconds old or
        // dated in the future.
        if (sec || now - written <= kLeftoverAge) continue;
        // symlink_status does not follow links, so a link that bears the prefix is left alone even
        // when it points to a folder.
        if (!fs::is_directory(it->symlink_status(sec)) || sec) continue;
        remove_tree(it->path());
    }
}

std::optional<fs::path> fetch_thumbnail(const std::optional<std::string>& url, const fs::path& folder) {
    if (!url || !url->starts_with("https://")) return std::nullopt;
    // The text after the last "." of the address before its query.
    const std::string head = url->substr(0, url->find('?'));
    const size_t dot = head.rfind('.');
    std::string ext = fold_ascii(dot == std::string::npos ? head : head.substr(dot + 1));
    // An address ending in "a.png?w=200" is saved as "thumb.png". Whatever follows the last dot
    // otherwise, such as "com/pic", becomes "jpg", which also keeps slashes out of the file name.
    if (ext != "jpeg" && ext != "webp" && ext != "jpg" && ext != "png") ext = "jpg";
    const fs::path path = folder / ("thumb." + ext);
    // --globoff makes curl take brackets and braces in the address literally, not as patterns for
    // several addresses.
    auto fetch = start_fetch({"--globoff", "--max-time", "12", "--max-filesize",
                              std::to_string(kThumbnailLimit), "-o", path.string(), *url},
                             false);
    if (!fetch) return std::nullopt;
    // curl leaves an answer of unknown length unbounded: the size is watched.
    bool ok = false;
    for (;;) {
        if (size_of(path) > kThumbnailLimit) {
            fetch->stop();
            break;
        }
        const auto ended = platform::child_end(fetch->child.pid, false);
        if (!ended) {
            fetch->stop();
            break;
        }
        // The result holds an empty value while curl is still running. An end without an exit code
        // compares unequal to 0 and so counts as failed.
        if (ended.value()) {
            ok = ended.value()->code == 0;
            platform::reap_child(fetch->child.pid);
            break;
        }
        std::this_thread::sleep_for(kPoll);
    }
    std::error_code ec;
    // Measured again after the end, as curl may have written more since the last poll. A partial
    // or empty file is removed, so that it does not stay beside the archive.
    const auto size = fs::file_size(path, ec);
    if (!ok || ec || size == 0 || size > kThumbnailLimit) {
        fs::remove(path, ec);
        return std::nullopt;
    }
    return path;
}

Result<mods::Inspection> download_mod(const EventHub* hub, const fs::path& mods_dir,
                                      const BrowseModItem& item, const BrowseFile& file, bool unverified) {
    using R = Result<mods::Inspection>;
    if (const auto https = require_https(file.url); !https) return R::failure(https.error());
    // A blank checksum counts as none. `unverified` only lifts the refusal below: a checksum that
    // is given is still compared.
    const bool has_digest = file.sha256 && !trim(*file.sha256).empty();
    if (!has_digest && !unverified)
        return R::failure("The listing gives no checksum for " + file.name +
                          ", so the launcher cannot check that the download is the file its author put up. "
                          "It is downloaded only when you agree to that.");
    const std::string kind = extension_of(file.name);
    if (kind != "zip" && kind != "7z")
        return R::failure(
            file.name +
            " is not a .zip or .7z archive: download it from the mod's page and unpack it yourself, then "
            "install the folder.");
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (ec) return R::failure("Could not create download folder: " + ec.message());
    remove_download_leftovers(temp);
    const auto folder = make_download_folder(temp);
    if (!folder) return R::failure(folder.error());
    // Only the checked extension is taken from the listing's file name, so the rest of that name
    // has no part in the path.
    const fs::path archive = *folder / ("download." + kind);
    // Besides the overall time limit, which is worked out from the listed size, curl gives up when
    // it stays below 1024 bytes a second for 30 seconds.
    auto fetch =
        start_fetch({"--globoff", "--connect-timeout", "15", "--speed-limit", "1024", "--speed-time", "30",
                     "--max-time", std::to_string(net::download_time_limit(file.size_bytes)),
                     "--max-filesize", std::to_string(kDownloadLimit), "-o", archive.string(), file.url},
                    true);
    if (!fetch) {
        remove_tree(*folder);
        return R::failure("Could not start download: " + fetch.error());
    }
    const auto emit = [&](uint64_t done, uint64_t total) {
        if (hub) emit_download_progress(*hub, DownloadProgress{file.id, done, total});
    };
    // Clears the shared progress on every way out from here on, after the checksum, the thumbnail
    // and the opening of the session.
    struct ClearProgress {
        ~ClearProgress() { mods::clear_progress(); }
    } clear_at_end;
    mods::set_progress("download", 0, file.size_bytes);
    emit(0, file.size_bytes);
    const auto fail = [&](std::string text) {
        remove_tree(*folder);
        return R::failure(std::move(text));
    };
    for (;;) {
        const uint64_t size = size_of(archive);
        if (size > kDownloadLimit) {
            fetch->stop();
            return fail("Downloaded file exceeds the maximum allowed size.");
        }
        // The listed size may be 0 or too small. With 0 listed and 5000 bytes on disk the total is
        // 5000, so the amount done never exceeds it.
        const uint64_t total = std::max(file.size_bytes, size);
        mods::set_progress("download", size, total);
        emit(size, total);
        const auto ended = platform::child_end(fetch->child.pid, false);
        if (!ended) {
            fetch->stop();
            return fail("Download error: " + ended.error());
        }
        if (ended.value()) {
            platform::reap_child(fetch->child.pid);
            const std::string err = net::curl_failure_text(fetch->errors->finish());
            const std::optional<int> code = ended.value()->code;
            // `code` is optional, and an empty one is unequal to 0: a child that ended without an
            // exit code is a failure, shown as 128 when curl left no message.
            if (code != 0) {
                if (!err.empty()) return fail(err);
                return fail("Download failed (exit code: " + setup::exit_code_text(code.value_or(128)) + ")");
            }
            break;
        }
        std::this_thread::sleep_for(kPoll);
    }
    const uint64_t final_size = size_of(archive);
    // Ends the events with done equal to total, even where the listed size was larger than the
    // file.
    emit(final_size, final_size);
    if (has_digest) {
        const auto digest = update::sha256_file(archive);
        if (!digest) return fail("Could not verify download checksum: " + digest.error());
        if (!equals_folded(*digest, trim(*file.sha256)))
            return fail("Downloaded file failed SHA-256 verification.");
    }
    DownloadInfo info;
    info.name = item.name;
    info.folder = *folder;
    info.version = item.version;
    info.author = item.author;
    if (!item.summary.empty()) info.description = item.summary;
    // Fetched only after the archive has passed. A failure leaves the thumbnail empty and does not
    // fail the download.
    info.thumbnail = fetch_thumbnail(item.thumbnail_url, *folder);
    info.source = source_record(item, file);
    auto inspection = mods::open_install_session(mods_dir, archive.string(), std::move(info));
    if (!inspection) remove_tree(*folder);
    return inspection;
}

} // namespace tervalis::browse
