/*
 * Replaces the launcher's own files with those of a chosen release. update_thread drives one job:
 * run_update checks the release's fields, has curl fetch the archive, compares its SHA-256,
 * unpacks it with tar, swaps the files in and asks the build script whether the game must be
 * rebuilt. The swap is planned as a list of steps, saved as a journal in "update", then carried
 * out by renames, so that it can be undone. recover_interrupted_swap has to run before another
 * install, because unpacking clears "stage" and installing clears "old", and the undo reads both.
 * Progress goes through StageReporter into a status shared under a mutex.
 */
#include "update/self_update.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "cpu_flavour.h"
#include "dump_check.h"
#include "file_io.h"
#include "platform/tool_names.h"
#include "text.h"
#include "update/curl_request.h"

namespace tervalis::update {

namespace fs = std::filesystem;

namespace {

constexpr size_t kToolErrorLimit = 64u << 10;
// A release that names no size still cannot fill the disk.
constexpr uint64_t kUnsizedDownloadLimit = 4294967296ull;
constexpr size_t kCheckOutputLimit = 1u << 20;

// Guards both rename_override and swap_hook. Readers copy the function under the lock and call it
// after letting go, so a hook may itself set another hook without a deadlock.
std::mutex rename_mutex;
RenameFn rename_override;
std::function<void()> swap_hook;
// The swap's record: a path per file of the package and of the folders it replaces.
constexpr uint64_t kJournalLimit = 64u << 20;

// Every rename of the download, the journal and the swap comes through here, so a replacement set
// by set_rename_for_tests can make any of them fail.
std::error_code system_rename(const fs::path& from, const fs::path& to) {
    RenameFn custom;
    {
        std::lock_guard lock(rename_mutex);
        custom = rename_override;
    }
    if (custom) return custom(from, to);
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
}

// The errors that may pass once another program lets go of the file. rename_retrying waits on
// these and gives up at once on others, such as a missing source.
bool in_use(const std::error_code& ec) {
    return ec == std::errc::permission_denied || ec == std::errc::device_or_resource_busy ||
           ec == std::errc::text_file_busy;
}

// Rounds down: 1572864 bytes, one and a half MiB, gives "1".
std::string mib(uint64_t bytes) {
    return std::to_string(bytes / 1048576);
}

Status fail(std::string message) {
    return Status::failure(std::move(message));
}

Status create_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("cannot create " + slash_path(folder) + ": " + ec.message());
    return {};
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// Looks at the entry itself and does not follow links, so a dangling symlink counts as present. A
// path that cannot be examined counts as absent.
bool entry_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// For "tools/build/a.py" this is "tools". An empty path gives an empty string, since begin() must
// not be dereferenced there.
std::string first_component(const fs::path& rel) {
    return rel.empty() ? std::string() : rel.begin()->string();
}

// Writes curl's output into the partial download on a thread of its own and
// stops at one byte past the release's size: the size is checked as the bytes
// come, not when the watch next looks.
class BoundedWriter {
  public:
    BoundedWriter(int fd, const fs::path& file, uint64_t limit, uint32_t curl)
        : fd_(fd), limit_(limit), curl_(curl), out_(std::fopen(file.c_str(), "wb")) {
        // A file that cannot be opened does not stop construction. The error is kept for finish(),
        // and run() still empties the pipe.
        if (!out_) open_error_ = errno ? errno : EIO;
        // The thread starts last, when out_ and open_error_ are settled, because run() reads out_
        // without a lock.
        thread_ = std::thread([this] { run(); });
    }
    // Joining here keeps an early return from destroying a running thread, which would end the
    // process. It waits for the end of curl's output, so whoever gives up early has to kill curl
    // first.
    ~BoundedWriter() { finish(); }
    BoundedWriter(const BoundedWriter&) = delete;
    BoundedWriter& operator=(const BoundedWriter&) = delete;
    // Waits for the end of curl's output; the write error's text, if any.
    std::optional<std::string> finish() {
        // The join comes before anything else: out_ and write_error_ are plain fields that belong
        // to the writer thread until it ends. A second call finds nothing to join or close and
        // returns the same result.
        if (thread_.joinable()) thread_.join();
        if (out_) {
            // Buffered bytes may reach the disk only at the close, so a full disk can show up here
            // first. An earlier write error is kept in preference.
            if (std::fclose(out_) != 0 && !write_error_) write_error_ = errno ? errno : EIO;
            out_ = nullptr;
        }
        const int e = open_error_ ? open_error_ : write_error_;
        if (e) return std::generic_category().message(e);
        return std::nullopt;
    }
    uint64_t written() const { return written_.load(); }
    bool exceeded() const { return exceeded_.load(); }

  private:
    void run() {
        std::vector<char> buffer(1u << 16);
        for (long n; (n = platform::read_pipe(fd_, buffer.data(), buffer.size())) > 0;) {
            if (!out_ || write_error_) continue; // drained, so curl ends on its own
            // Never wraps, as the loop ends as soon as written_ reaches limit_ + 1. With a limit
            // of 1000 and 900 bytes written, room is 101: a read of 200 keeps 101, written_
            // becomes 1001 and the download counts as too large. A read of 100 ends at exactly
            // 1000 and passes.
            const uint64_t room = limit_ + 1 - written_.load();
            const size_t keep = static_cast<size_t>(std::min<uint64_t>(room, static_cast<uint64_t>(n)));
            if (std::fwrite(buffer.data(), 1, keep, out_) != keep) write_error_ = errno ? errno : EIO;
            written_ += keep;
            if (written_.load() > limit_) {
                exceeded_ = true;
                // Killing curl here ends the transfer without waiting for the watching loop, which
                // sees only that the child has ended and learns the cause from exceeded().
                platform::kill_process_tree(curl_);
                break;
            }
        }
        platform::close_pipe(fd_);
    }

    int fd_;
    uint64_t limit_;
    uint32_t curl_;
    std::FILE* out_;
    int open_error_ = 0, write_error_ = 0;
    // Atomic because the watching loop reads the progress while the writer thread is still adding
    // to it.
    std::atomic<uint64_t> written_{0};
    std::atomic<bool> exceeded_{false};
    std::thread thread_;
};

// The download with curl, watched every 250 ms; the verified file ends under
// the archive's name.
Status download(StageReporter& stage, const UpdateJob& job, const fs::path& archive, const fs::path& part) {
    remove_quietly(archive);
    remove_quietly(part);
    platform::ChildLaunch launch = net::curl_command();
    // HTTPS only, redirects included; a stall of a minute or the overall limit ends it.
    for (const char* a : {"--proto", "=https", "--proto-redir", "=https", "--retry", "3", "--speed-limit",
                          "1024", "--speed-time", "60", "--max-time"})
        launch.args.push_back(a);
    launch.args.push_back(std::to_string(net::download_time_limit(job.release.size)));
    launch.args.push_back(job.release.asset_url);
    const auto child = platform::start_child(launch);
    if (!child) return fail("cannot run " + std::string(platform::kToolNames.curl) + ": " + child.error());
    net::ErrorReader errors(child->err_fd, kToolErrorLimit);
    // A size of 0 means the release names none, and the fixed limit then takes its place.
    const uint64_t limit = job.release.size ? job.release.size : kUnsizedDownloadLimit;
    BoundedWriter writer(child->out_fd, part, limit, child->pid);
    // For leaving while curl may still run. The kill has to come before the two finish() calls,
    // which wait for output that would otherwise go on, and the partial file is removed only after
    // the writer has closed it.
    const auto end_child = [&] {
        platform::kill_process_tree(child->pid);
        (void)platform::wait_child_exit(child->pid);
        platform::reap_child(child->pid);
        writer.finish();
        errors.finish();
        remove_quietly(part);
    };
    const auto too_large = [&] {
        return fail("The download is larger than the release says (" + std::to_string(limit) +
                    " bytes). Try again.");
    };
    for (;;) {
        const auto ended = platform::child_end(child->pid, false);
        if (!ended) {
            end_child();
            return fail(ended.error());
        }
        if (ended.value()) {
            // An end without an exit code is given 128, so it counts as a failure.
            const int code = ended.value()->code.value_or(128);
            platform::reap_child(child->pid);
            const auto write_error = writer.finish();
            const std::string err = errors.finish();
            // Asked before the exit code, because the writer kills curl when the limit is passed.
            // The other way round, this would be reported as a failed transfer.
            if (writer.exceeded()) {
                remove_quietly(part);
                return too_large();
            }
            if (code != 0) {
                remove_quietly(part);
                return fail("The download failed: " + net::curl_failure_text(err));
            }
            // Needs its own test although curl ended with 0: after a write error the writer goes
            // on draining the pipe, so curl notices nothing.
            if (write_error) {
                remove_quietly(part);
                return fail("cannot write " + slash_path(part) + ": " + *write_error);
            }
            break;
        }
        if (stage.cancelled()) {
            end_child();
            return fail("Update cancelled.");
        }
        const uint64_t done = writer.written();
        stage.set("download", done, job.release.size,
                  "Downloading " + job.release.asset_name + " (" + mib(done) + " of " +
                      mib(job.release.size) + " MiB)");
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    stage.set("verify", 0, 0, "Checking the download");
    const auto digest = sha256_file(part);
    if (!digest) {
        remove_quietly(part);
        return fail(digest.error());
    }
    // An exact text comparison with the lowercase digits that sha256_file produces, so the
    // release's checksum has to be in lowercase too.
    if (*digest != job.release.sha256) {
        remove_quietly(part);
        return fail("The download is damaged (SHA-256 " + *digest + ", expected " + job.release.sha256 +
                    "). Try again.");
    }
    if (const std::error_code ec = system_rename(part, archive))
        return fail("cannot rename " + slash_path(part) + ": " + ec.message());
    return {};
}

// Runs the stages in order and stops at the first failure. The result tells only whether the
// release was installed. How the rebuild check went comes back separately in check, check_error
// and check_ran, because by then the new files are already in place.
Status run_update(StageReporter& stage, const UpdateJob& job, RebuildCheck& check, std::string& check_error,
                  bool& check_ran) {
    const Release& r = job.release;
    // With 1.4.0 running, release 1.3.2 is refused, while 1.4.0 itself may be installed again.
    // is_newer is true only when both versions parse, so a version that does not parse is not
    // refused here.
    if (!job.allow_older && is_newer(job.running_version, r.version))
        return fail("Version " + r.version + " is older than this launcher (" + job.running_version +
                    "): it is not installed unless you ask to go back to it.");
    // A SHA-256 is 32 bytes, written as 64 hex digits. Stopping here avoids a long download that
    // could not be compared with anything.
    if (r.sha256.size() != 64)
        return fail(
            "Corvane lists no checksum for this download, so it cannot be verified. Download the package "
            "from the release page instead.");
    // The name is joined to update_dir as a single file name, so separators and ".." are refused.
    // A name such as "a..b" is refused as well.
    if (r.asset_name.find_first_of("/\\") != std::string::npos ||
        r.asset_name.find("..") != std::string::npos || r.asset_name.empty())
        return fail("The release's file name is not usable.");
    // The address decides what is installed: HTTPS only, like every address.
    if (!trim(r.asset_url).starts_with("https://")) return fail("Only HTTPS URLs are allowed.");
    const fs::path update_dir = job.launcher_dir / "update";
    if (Status s = create_folder(update_dir); !s) return s;
    const fs::path archive = update_dir / r.asset_name;
    const fs::path part = update_dir / (r.asset_name + ".part");

    bool reuse = false;
    std::error_code ec;
    // An archive left by an earlier attempt that stopped after the download is used again. The
    // size is compared first because it is cheap, and only a match is worth hashing. A failed size
    // query shows in ec, which is why that is tested last.
    if (fs::is_regular_file(archive, ec) && fs::file_size(archive, ec) == r.size && !ec) {
        const auto digest = sha256_file(archive);
        if (!digest) return fail(digest.error());
        reuse = *digest == r.sha256;
    }
    if (!reuse)
        if (Status s = download(stage, job, archive, part); !s) return s;
    if (stage.cancelled()) return fail("Update cancelled.");
    const auto root = unpack_release(stage, archive, update_dir / "stage");
    if (!root) return fail(root.error());
    // The last point where cancelling works. From here on the swap either completes or is undone
    // by its own error handling.
    if (stage.cancelled()) return fail("Update cancelled.");
    stage.set("install", 0, 0, "Installing");
    if (Status s = install_release(job.launcher_dir, *root, update_dir / "old", r.version); !s) return s;
    // Reached only after a successful install, so a failed one leaves the archive for the next
    // attempt. The previous files stay in "old".
    remove_quietly(archive);
    fs::remove_all(update_dir / "stage", ec);
    stage.set("check", 0, 0, "Checking whether the game has to be built again");
    const auto checked = rebuild_check(job.launcher_dir, job.game_dir);
    check_ran = checked.ok();
    if (checked)
        check = *checked;
    else
        check_error = checked.error();
    return {};
}

} // namespace

// Changes only the progress fields and leaves the rest of the shared status alone. The copy is
// sent after the lock is released, so readers of the status do not wait for the hub.
void StageReporter::set(const std::string& phase, uint64_t done, uint64_t total, const std::string& message) {
    UpdateStatus copy;
    {
        std::lock_guard lock(shared_.mutex);
        shared_.status.state = "running";
        shared_.status.phase = phase;
        shared_.status.done = done;
        shared_.status.total = total;
        shared_.status.message = message;
        copy = shared_.status;
    }
    if (hub_) emit_update_status(*hub_, copy);
}

// Replaces the whole status, so progress numbers and text from the last stage do not linger in the
// final one.
void StageReporter::finish(UpdateStatus status) {
    {
        std::lock_guard lock(shared_.mutex);
        shared_.status = status;
    }
    if (hub_) emit_update_status(*hub_, status);
}

// Takes the job by value, so the thread has its own. job.shared must not be null, while the hub
// may be: the reporter then only updates the shared status.
void update_thread(UpdateJob job) {
    StageReporter stage(job.hub, *job.shared);
    RebuildCheck check;
    std::string check_error;
    bool check_ran = false;
    const Status s = run_update(stage, job, check, check_error, check_ran);
    UpdateStatus final_status;
    final_status.version = job.release.version;
    if (!s) {
        final_status.state = "error";
        final_status.message = s.error();
    } else {
        final_status.state = "done";
        final_status.phase = "done";
        final_status.message =
            "Version " + job.release.version + " is installed. Restart the launcher to use it.";
        // When the check did not run, rebuild stays at its default and the reason carries the
        // check's error. The state is still "done", as the release has been installed.
        if (check_ran) final_status.rebuild = check.rebuild;
        final_status.rebuild_reason = check_ran ? check.reason : check_error;
    }
    stage.finish(final_status);
}

// Reads and hashes the file in blocks of 1 MiB, so even a large archive takes little memory. The
// result is 64 lowercase hex digits.
Result<std::string> sha256_file(const fs::path& path) {
    const auto failed = [&](int error) {
        return Result<std::string>::failure("cannot read " + slash_path(path) + ": " +
                                            std::generic_category().message(error));
    };
    // Cleared so that a failure which sets no errno is reported as EIO and not with a stale error
    // from earlier.
    errno = 0;
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file) return failed(errno ? errno : EIO);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return failed(ENOSYS);
    std::vector<unsigned char> block(1u << 20);
    for (;;) {
        const size_t n = std::fread(block.data(), 1, block.size(), file.get());
        if (n > 0) EVP_DigestUpdate(ctx.get(), block.data(), n);
        // A short read means the end of the file or an error, and ferror tells which. A file of
        // 2.5 MiB gives two full blocks and a half one; one of exactly 2 MiB ends with a read of 0
        // bytes.
        if (n < block.size()) {
            if (std::ferror(file.get())) return failed(errno ? errno : EIO);
            break;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        // High half first: the byte 0xa7 gives index 10, "a", then index 7, "7".
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 15];
    }
    return text;
}

// Empties stage_dir, runs tar into it and returns the package's single top folder. The result is a
// path inside stage_dir, so that folder has to stay until the swap is over.
Result<fs::path> unpack_release(StageReporter& stage, const fs::path& archive, const fs::path& stage_dir) {
    using R = Result<fs::path>;
    stage.set("unpack", 0, 0, "Unpacking");
    std::error_code ec;
    // Leftovers must go first: a folder from an earlier package would count as a second top folder
    // and fail the layout test below.
    if (fs::exists(fs::symlink_status(stage_dir, ec))) {
        fs::remove_all(stage_dir, ec);
        if (ec) return R::failure("cannot clear " + slash_path(stage_dir) + ": " + ec.message());
    }
    if (Status s = create_folder(stage_dir); !s) return R::failure(s.error());
    platform::ChildLaunch tar;
    tar.program = net::system32_tool(platform::kToolNames.tar);
    // The "m" in the flags tells tar not to restore the modification times stored in the archive.
    tar.args = {"-xmf", archive.string(), "-C", stage_dir.string()};
    const auto run = net::run_bounded(tar, kToolErrorLimit, kToolErrorLimit);
    if (!run) return R::failure("cannot run " + std::string(platform::kToolNames.tar) + ": " + run.error());
    if (run->exit_code != 0) {
        // A failing tar is accepted only if it complained about file times and nothing else.
        // "Can't restore time" followed by "Error exit delayed from previous errors" passes; one
        // more line about a full disk sets other and fails. A failure without any message fails
        // too, since harmless stays false.
        bool harmless = false, other = false;
        const std::string text = sanitize_utf8(run->err);
        size_t start = 0;
        while (start <= text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            const std::string line = fold_ascii(trim(std::string_view(text).substr(start, end - start)));
            // For the last line, end is text.size(), so start moves one past it and the loop ends.
            start = end + 1;
            if (line.empty() || line.find("error exit delayed") != std::string::npos) continue;
            if (line.find("can't restore time") != std::string::npos ||
                line.find("cannot utime") != std::string::npos)
                harmless = true;
            else
                other = true;
        }
        if (other || !harmless) return R::failure("Unpacking failed: " + net::tool_text(run->err));
    }
    std::vector<fs::path> folders;
    fs::directory_iterator it(stage_dir, ec);
    if (ec) return R::failure(ec.message());
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        // Only real folders count. Loose files beside the package's folder are ignored, and so is
        // a link to a folder.
        if (fs::is_directory(it->symlink_status(sec))) folders.push_back(it->path());
    }
    if (ec) return R::failure(ec.message());
    if (folders.size() != 1) return R::failure("The package does not have the expected layout.");
    const fs::path root = folders[0];
    const platform::ToolNames& names = platform::kToolNames;
    const std::string required[] = {std::string(names.launcher_exe), std::string(names.runtime_lib),
                                    "tools/build/qorn_build.py",
                                    "tools/" + std::string(names.package_python)};
    for (const std::string& name : required) {
        if (entry_exists(root / name)) continue;
        // A package that carries the launcher under its old name is accepted. For the other
        // required files the replacement changes nothing, so they count as missing straight away.
        std::string other_name = replace_all(name, names.launcher_exe, names.old_launcher_exe);
        if (other_name != name && entry_exists(root / other_name)) continue;
        return R::failure("The package is missing " + name + ".");
    }
    return root;
}

// Tries up to six times while the file is in use, waiting 100, 200, 400, 800 and 1600 ms in
// between, so it gives up after about 3.1 seconds of waiting.
std::error_code rename_retrying(const fs::path& from, const fs::path& to) {
    std::chrono::milliseconds wait(100);
    for (int attempt = 1;; ++attempt) {
        const std::error_code ec = system_rename(from, to);
        if (!ec || !in_use(ec) || attempt == 6) return ec;
        std::this_thread::sleep_for(wait);
        wait *= 2;
    }
}

// The file keeps its relative path under old_dir, which is how roll_back_swap finds it again. Only
// the file moves; a folder emptied by this stays in the launcher folder.
Status move_aside(const fs::path& launcher_dir, const fs::path& old_dir, const fs::path& rel) {
    const fs::path to = old_dir / rel;
    if (Status s = create_folder(to.parent_path()); !s) return s;
    const fs::path from = launcher_dir / rel;
    if (const std::error_code ec = rename_retrying(from, to))
        return fail("cannot move " + slash_path(from) +
                    " aside (is the game or another program using it?): " + ec.message());
    return {};
}

// Lists everything that is not a folder, links included, as sorted paths relative to folder. A
// folder that does not exist gives an empty list, which plan_swap relies on for folders that are
// new in a package.
std::vector<fs::path> list_files_recursive(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        if (!fs::is_directory(it->symlink_status(sec))) out.push_back(it->path().lexically_relative(folder));
    }
    std::sort(out.begin(), out.end());
    return out;
}

namespace {

constexpr const char* kJournalName = "swap.journal";

// These words are stored in the journal and have to match the ones read_swap_journal accepts, or a
// swap cut short could not be undone.
const char* op_name(SwapStep::Op op) {
    return op == SwapStep::Op::aside ? "aside" : op == SwapStep::Op::replace ? "replace" : "add";
}

std::string generic(const fs::path& p) {
    return p.generic_string();
}

// Writes to a temporary name and renames it, so a crash while writing leaves no half-written
// record under the journal's own name.
Status write_journal(const fs::path& file, const SwapJournal& journal) {
    ojson steps = ojson::array();
    for (const SwapStep& s : journal.steps)
        steps.push_back(ojson{{"op", op_name(s.op)}, {"path", generic(s.rel)}});
    const ojson doc{
        {"version", journal.version}, {"root", generic(journal.root)}, {"steps", std::move(steps)}};
    const fs::path tmp = file.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << doc.dump();
        // Closed before the test, so that an error in the final flush shows in the stream's state
        // too.
        out.close();
        if (!out) return fail("cannot write " + slash_path(tmp) + ": " + std::strerror(errno ? errno : EIO));
    }
    if (const std::error_code ec = system_rename(tmp, file))
        return fail("cannot write " + slash_path(file) + ": " + ec.message());
    return {};
}

void swap_point() {
    std::function<void()> hook;
    {
        std::lock_guard lock(rename_mutex);
        hook = swap_hook;
    }
    if (hook) hook();
}

// Keeps the launcher's file in "old" under a second name, so the new file can
// replace it in one rename and the folder never lacks it.
std::error_code keep_old_copy(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    // Both names now lead to the same data. The later rename of the new file changes only what the
    // launcher's name points to, so the old content lives on under "old". Where a link cannot be
    // made, a real copy does the same job.
    fs::create_hard_link(from, to, ec);
    if (!ec) return ec;
    ec.clear();
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    return ec;
}

// An aside step is finished by move_aside alone. Replace and add first prepare the way, then share
// the rename at the end that brings the new file out of the unpacked package. The hook therefore
// runs twice for a replace step and once for the others.
Status run_step(const fs::path& launcher_dir, const fs::path& old_dir, const fs::path& root,
                const SwapStep& step) {
    const fs::path target = launcher_dir / step.rel;
    switch (step.op) {
    case SwapStep::Op::aside:
        swap_point();
        return move_aside(launcher_dir, old_dir, step.rel);
    case SwapStep::Op::replace: {
        if (Status s = create_folder((old_dir / step.rel).parent_path()); !s) return s;
        swap_point();
        if (const std::error_code ec = keep_old_copy(target, old_dir / step.rel))
            return fail("cannot move " + slash_path(target) +
                        " aside (is the game or another program using it?): " + ec.message());
        break;
    }
    case SwapStep::Op::add:
        if (Status s = create_folder(target.parent_path()); !s) return s;
        break;
    }
    swap_point();
    if (const std::error_code ec = rename_retrying(root / step.rel, target))
        return fail("cannot put " + slash_path(target) + " in place: " + ec.message());
    return {};
}

// Removes the folders an added file needed, as far as they are empty.
void remove_empty_parents(const fs::path& launcher_dir, fs::path rel) {
    for (rel = rel.parent_path(); !rel.empty(); rel = rel.parent_path()) {
        std::error_code ec;
        if (!fs::remove(launcher_dir / rel, ec)) return;
    }
}

} // namespace

// Puts the aside steps before all others, so that an old file "tools/x" is out of the way before a
// new "tools/x/y" needs a folder of that name. If the launcher has tools/a.py and tools/b.py and
// the package only tools/a.py, the plan is: b.py aside, a.py replace.
SwapJournal plan_swap(const fs::path& launcher_dir, const fs::path& root) {
    SwapJournal plan;
    plan.root = root;
    const std::vector<fs::path> fresh = list_files_recursive(root);
    const std::set<fs::path> fresh_set(fresh.begin(), fresh.end());
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        const std::string name = it->path().filename().string();
        // Only the package's own top folders are searched for outdated files, so folders the
        // package does not have are left alone. Extra files in "locales" are kept.
        if (!fs::is_directory(it->symlink_status(sec)) || equals_folded(name, "locales")) continue;
        for (const fs::path& rel : list_files_recursive(launcher_dir / name))
            if (!fresh_set.count(fs::path(name) / rel))
                plan.steps.push_back({SwapStep::Op::aside, fs::path(name) / rel});
    }
    for (const fs::path& rel : fresh) {
        const bool exists = entry_exists(launcher_dir / rel);
        // A locale file that is already there is not overwritten. One the launcher lacks falls
        // through and is added.
        if (exists && equals_folded(first_component(rel), "locales")) continue;
        plan.steps.push_back({exists ? SwapStep::Op::replace : SwapStep::Op::add, rel});
    }
    return plan;
}

fs::path swap_journal_path(const fs::path& launcher_dir) {
    return launcher_dir / "update" / kJournalName;
}

// Accepts the record as a whole or not at all: one bad step rejects everything, so a roll-back
// never works from part of a list. Only the version may be missing, as it is used just for
// messages.
Result<SwapJournal> read_swap_journal(const fs::path& file) {
    using R = Result<SwapJournal>;
    const auto text = read_file_limited(file, kJournalLimit);
    if (!text) return R::failure(text.error());
    // Parsing without exceptions gives a discarded value for broken text, which then fails the
    // is_object test below.
    const auto doc = ojson::parse(*text, nullptr, false);
    SwapJournal j;
    if (!doc.is_object() || !doc.contains("steps") || !doc["steps"].is_array() || !doc.contains("root") ||
        !doc["root"].is_string())
        return R::failure("the record of the swap is damaged");
    if (doc.contains("version") && doc["version"].is_string()) j.version = doc["version"].get<std::string>();
    j.root = fs::path(doc["root"].get<std::string>());
    for (const ojson& s : doc["steps"]) {
        if (!s.is_object() || !s.contains("op") || !s.contains("path") || !s["op"].is_string() ||
            !s["path"].is_string())
            return R::failure("the record of the swap is damaged");
        const std::string op = s["op"].get<std::string>();
        // Normalised before the test, so that "tools/../../x" becomes "../x" and its first
        // component gives it away.
        const fs::path rel = fs::path(s["path"].get<std::string>()).lexically_normal();
        // Only paths inside the launcher folder are ever put back or removed.
        if (rel.empty() || rel.is_absolute() || first_component(rel) == "..")
            return R::failure("the record of the swap is damaged");
        if (op == "aside")
            j.steps.push_back({SwapStep::Op::aside, rel});
        else if (op == "replace")
            j.steps.push_back({SwapStep::Op::replace, rel});
        else if (op == "add")
            j.steps.push_back({SwapStep::Op::add, rel});
        else
            return R::failure("the record of the swap is damaged");
    }
    return j;
}

// Undoes the steps in reverse, so added files and their folders are gone before files moved aside
// return to those places. A file that cannot be put back does not stop the rest; it is listed in
// the error.
Status roll_back_swap(const fs::path& launcher_dir, const fs::path& old_dir, const SwapJournal& journal) {
    // Every step is judged by where its file is now, so a roll-back that is
    // itself cut short can run again.
    std::vector<std::string> stuck;
    for (auto s = journal.steps.rbegin(); s != journal.steps.rend(); ++s) {
        const fs::path target = launcher_dir / s->rel, kept = old_dir / s->rel;
        switch (s->op) {
        case SwapStep::Op::aside:
            // Present in "old" and absent from the launcher folder means the move took place and
            // has not been undone yet.
            if (entry_exists(kept) && !entry_exists(target))
                if (rename_retrying(kept, target)) stuck.push_back(slash_path(target));
            break;
        case SwapStep::Op::replace:
            if (entry_exists(kept)) {
                if (rename_retrying(kept, target)) stuck.push_back(slash_path(target));
                remove_quietly(kept); // left when both names were the same file
            }
            break;
        case SwapStep::Op::add:
            // An add step moves the file out of the unpacked package, so a file missing there and
            // present here is one the swap brought in. If it is still in the package, the step did
            // not get that far and the target is left alone.
            if (!entry_exists(journal.root / s->rel) && entry_exists(target)) {
                std::error_code ec;
                fs::remove(target, ec);
                if (ec) stuck.push_back(slash_path(target));
            }
            // Done even when the file was never moved, since run_step creates its folders before
            // the rename.
            remove_empty_parents(launcher_dir, s->rel);
            break;
        }
    }
    if (stuck.empty()) return {};
    std::string list;
    for (const std::string& p : stuck)
        list += (list.empty() ? "" : ", ") + p;
    return fail("these files could not be put back: " + list);
}

// Plans the swap, records it, runs the steps and rolls back when one fails. root is used up on the
// way, as its files are moved and not copied.
Status install_release(const fs::path& launcher_dir, const fs::path& root, const fs::path& old_dir,
                       const std::string& version) {
    std::error_code ec;
    // roll_back_swap takes a file's presence in old_dir as proof that this swap put it there, so
    // files kept from an earlier update have to be gone first.
    if (fs::exists(fs::symlink_status(old_dir, ec))) {
        fs::remove_all(old_dir, ec);
        if (ec)
            return fail("cannot clear " + slash_path(old_dir) +
                        " (close any program using it): " + ec.message());
    }
    if (Status s = create_folder(old_dir); !s) return s;
    SwapJournal journal = plan_swap(launcher_dir, root);
    journal.version = version;
    // The record is complete before the first file moves: a swap cut short by
    // a crash or a kill is put back from it at the next start.
    const fs::path journal_file = old_dir.parent_path() / kJournalName;
    if (Status s = write_journal(journal_file, journal); !s) return s;
    Status swapped;
    for (const SwapStep& step : journal.steps)
        if (swapped = run_step(launcher_dir, old_dir, root, step); !swapped) break;
    if (swapped) {
        swap_point();
        // This removal is what makes the swap final. If the process ends just before it, recovery
        // finds the journal and undoes even a swap whose steps were all complete.
        remove_quietly(journal_file);
        return {};
    }
    const Status back = roll_back_swap(launcher_dir, old_dir, journal);
    // After an incomplete roll-back the journal stays, so recover_interrupted_swap can try the
    // rest again.
    if (back) remove_quietly(journal_file);
    return fail(swapped.error() +
                (back ? " Nothing was changed." : " Not everything could be undone: " + back.error() + "."));
}

// Returns nothing when no journal was left behind. Otherwise the state is "error" even after a
// successful roll-back, because the update the user started did not take effect.
std::optional<UpdateStatus> recover_interrupted_swap(const fs::path& launcher_dir) {
    const fs::path file = swap_journal_path(launcher_dir);
    if (!entry_exists(file)) return std::nullopt;
    UpdateStatus status;
    status.state = "error";
    // If the record cannot be read or the roll-back fails, the journal is left in place, so the
    // next call comes back to it.
    const auto journal = read_swap_journal(file);
    if (!journal) {
        status.message = "An update was cut short and its record cannot be read (" + journal.error() +
                         "). The launcher's previous files are kept in " +
                         slash_path(launcher_dir / "update" / "old") + ".";
        return status;
    }
    status.version = journal->version;
    const std::string what =
        journal->version.empty() ? std::string("An update") : "The update to version " + journal->version;
    if (const Status back = roll_back_swap(launcher_dir, launcher_dir / "update" / "old", *journal); !back) {
        status.message = what + " was cut short and could not be undone: " + back.error() +
                         ". The previous files are kept in " + slash_path(launcher_dir / "update" / "old") +
                         ".";
        return status;
    }
    remove_quietly(file);
    status.message = what + " was cut short; the launcher put its previous files back. Restart the "
                            "launcher, then start the update again.";
    return status;
}

// Runs the build script with --check and reads a nonzero exit code as "has to be rebuilt". Only a
// script that could not be run gives a failure.
Result<RebuildCheck> rebuild_check(const fs::path& launcher_dir, const fs::path& game_dir) {
    const platform::ToolNames& names = platform::kToolNames;
    std::error_code ec;
    // Without a built game the answer is already known, so the script is not started.
    if (!fs::exists(game_dir / std::string(names.game_exe), ec))
        return RebuildCheck{true, std::string(names.game_exe) + " is not built yet"};
    platform::ChildLaunch launch;
    const fs::path tools = launcher_dir / "tools";
    launch.program = (tools / std::string(names.package_python)).string();
    // Python's -I runs it isolated from the user's environment variables and site packages, so
    // these cannot change the answer.
    launch.args = {"-I", (tools / "build" / "qorn_build.py").string(), "--check", "--game",
                   game_dir.string()};
    if (const auto flavour = build_cpu()) {
        launch.args.push_back("--cpu");
        launch.args.push_back(*flavour);
    }
    const auto run = net::run_bounded(launch, kCheckOutputLimit, kCheckOutputLimit);
    if (!run) return Result<RebuildCheck>::failure("cannot run the build check: " + run.error());
    // The error output comes second, so its last non-empty line wins over anything in the normal
    // output.
    const std::string text = sanitize_utf8(run->out) + "\n" + sanitize_utf8(run->err);
    std::string last;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line = trim(std::string_view(text).substr(start, end - start));
        if (!line.empty()) last = std::string(line);
        start = end + 1;
    }
    RebuildCheck check{run->exit_code != 0, last};
    // A last line such as {"reason": "settings changed"} gives settings changed as the reason. If
    // it is not JSON with a text reason, the line itself is kept.
    const auto parsed = ojson::parse(last, nullptr, false);
    if (parsed.is_object() && parsed.contains("reason") && parsed["reason"].is_string())
        check.reason = parsed["reason"].get<std::string>();
    return check;
}

// An empty function brings the real rename back.
void set_rename_for_tests(RenameFn rename) {
    std::lock_guard lock(rename_mutex);
    rename_override = std::move(rename);
}

// Takes rename_mutex as well, because swap_point copies the hook under that same lock.
void set_swap_hook_for_tests(std::function<void()> before_each_move) {
    std::lock_guard lock(rename_mutex);
    swap_hook = std::move(before_each_move);
}

} // namespace tervalis::update
