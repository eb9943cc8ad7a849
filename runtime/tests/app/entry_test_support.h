#pragma once
// Helpers of the entry tests: a scratch folder and a child process with its exit code and
// standard error.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace entry_test {

struct ScratchDir {
    std::filesystem::path path;
    ScratchDir() {
        char tmpl[] = "/tmp/qorn-entry-XXXXXX";
        if (!mkdtemp(tmpl))
            throw std::runtime_error(std::string("no scratch folder in /tmp: ") + std::strerror(errno));
        path = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

struct ChildResult {
    int code = -1;
    std::string err;
};

// Runs program with args in dir; env entries "NAME=value" are set, "NAME" alone is unset.
// Message boxes are always suppressed. A child that could not be made or could not start says so
// in err (code -1 or 127): a loaded machine out of processes or memory must not read as a run
// that ended at once with no output.
inline ChildResult run_child(const std::string& program, const std::vector<std::string>& args,
                             const std::string& dir, const std::vector<std::string>& env = {}) {
    std::string err_path = dir + "/.child_stderr";
    pid_t pid = fork();
    if (pid < 0) return {-1, std::string("fork failed: ") + std::strerror(errno)};
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        setenv("QORN_NO_MSGBOX", "1", 1);
        for (const char* v : {"ZELK_INI", "ZELK_LOG", "ZELK_LOG_LEVEL", "QORN_CPU_FORCE_MISSING"})
            unsetenv(v);
        for (const std::string& e : env) {
            size_t eq = e.find('=');
            if (eq == std::string::npos)
                unsetenv(e.c_str());
            else
                setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        FILE* f = freopen(err_path.c_str(), "w", stderr);
        (void)f;
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        std::fprintf(stderr, "execv %s failed: %s\n", program.c_str(), std::strerror(errno));
        std::fflush(stderr); // _exit flushes nothing
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return {-1, std::string("waitpid failed: ") + std::strerror(errno)};
    ChildResult r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.err = read_file(err_path);
    std::filesystem::remove(err_path);
    return r;
}

// Turns off the [boot] max_seconds deadline of the INI file at path: how long a run takes
// depends on the machine's load, so a test's run is bounded by the test's own timeout (ctest's,
// which ends the child with the test), not by a wall-clock limit inside it. A deadline the test
// gives on the command line still holds.
inline void turn_off_run_deadline(const std::filesystem::path& path) {
    std::string text = read_file(path.string()), out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        out += (line.rfind("max_seconds", 0) == 0 ? std::string("max_seconds = 0") : line) + "\n";
    write_file(path.string(), out);
}

#ifdef DEMO_RUN_DIR
// Copies the demo title's run folder (its INI, modules, RomFS and shader cache by default) into dir,
// the copy's INI without its deadline.
// Only what the build made: a demo run in the build's own folder (the README's main command)
// leaves its shader pack and order files beside the build's shader records, and a copy must not
// start from them.
inline void copy_demo_run(const std::filesystem::path& dir,
                          std::initializer_list<const char*> parts = {"Tervalis.ini", "exefs", "romfs",
                                                                      "shader_cache/spirv"}) {
    for (const char* part : parts) {
        std::filesystem::create_directories((dir / part).parent_path());
        std::filesystem::copy(std::filesystem::path(DEMO_RUN_DIR) / part, dir / part,
                              std::filesystem::copy_options::recursive);
        if (std::string(part) == "Tervalis.ini") turn_off_run_deadline(dir / part);
    }
}
#endif
#if defined(DEMO_RUN_DIR) && defined(DEMO_TITLE)
struct DemoRun {
    ChildResult child;
    std::string log;
};
// The demo title run headless in a copy of its run folder inside dir: its result and its log.
// Its album photo goes into dir too: beside the executable, where a player's goes, runs of
// parallel tests would share one folder.
inline DemoRun run_demo_title(const ScratchDir& dir, const std::vector<std::string>& env = {"DEMO_MODE"}) {
    copy_demo_run(dir.path);
    std::vector<std::string> all{"ZELK_ALBUM_DIR=" + dir / "album"};
    all.insert(all.end(), env.begin(), env.end());
    DemoRun r;
    r.child = run_child(DEMO_TITLE, {"--headless"}, dir.path.string(), all);
    r.log = read_file(dir / "zelk.log");
    return r;
}
#endif

// The flags of the first processor in /proc/cpuinfo.
inline std::vector<std::string> cpuinfo_flags() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("flags", 0) != 0) continue;
        std::stringstream ss(line.substr(line.find(':') + 1));
        std::vector<std::string> out;
        for (std::string f; ss >> f;)
            out.push_back(f);
        return out;
    }
    return {};
}

inline bool has_flag(const std::vector<std::string>& flags, const char* name) {
    for (const auto& f : flags)
        if (f == name) return true;
    return false;
}

// The processor's brand as the kernel reports it ("model name"), trimmed.
inline std::string cpuinfo_model_name() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) != 0) continue;
        std::string v = line.substr(line.find(':') + 1);
        size_t b = v.find_first_not_of(" \t"), e = v.find_last_not_of(" \t");
        return b == std::string::npos ? "" : v.substr(b, e - b + 1);
    }
    return {};
}

} // namespace entry_test
