#pragma once
// A private PulseAudio daemon for one test: its own runtime, config and home folders, null sinks
// at 48 kHz, anonymous access on its own socket, no system daemon touched. `pulseaudio -D`
// returns only once the daemon has finished starting, so start() is ready when it returns; the
// daemon's end is awaited through a pidfd. The destructor ends it whatever the test did, and
// --exit-idle-time ends it even if the test process dies first.
#include "support/run_command.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace audiotest {

struct NullSinkSpec {
    std::string name, description;
};

class PulseDaemon {
  public:
    PulseDaemon(std::filesystem::path dir, std::vector<NullSinkSpec> sinks)
        : dir_(std::move(dir)), sinks_(std::move(sinks)) {
        std::filesystem::create_directories(dir_ / "run");
        std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
    }
    ~PulseDaemon() { stop(); }

    std::string socket() const { return (dir_ / "native").string(); }
    std::string server() const { return "unix:" + socket(); }
    std::string env() const {
        return "env -i PATH=/usr/bin:/bin HOME='" + dir_.string() + "' XDG_RUNTIME_DIR='" +
               (dir_ / "run").string() + "' XDG_CONFIG_HOME='" + (dir_ / "config").string() +
               "' PULSE_SERVER='" + server() + "' ";
    }

    bool start() {
        std::string cmd =
            env() +
            "pulseaudio -D -n --exit-idle-time=20 --disable-shm=yes --use-pid-file=yes --log-target=file:'" +
            (dir_ / "pulse.log").string() + "'";
        for (const NullSinkSpec& s : sinks_)
            cmd += " --load='module-null-sink sink_name=" + s.name + " rate=48000 channels=2 format=s16le " +
                   "sink_properties=device.description=" + s.description + "'";
        cmd += " --load='module-native-protocol-unix auth-anonymous=1 socket=" + socket() + "' 2>&1";
        int status = -1;
        const std::string out = qorn_test::run(cmd, &status);
        if (status != 0) {
            ADD_FAILURE() << "pulseaudio did not start: " << out;
            return false;
        }
        std::ifstream pid_file(dir_ / "run" / "pulse" / "pid");
        pid_file >> pid_;
        pidfd_ = pid_ > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)) : -1;
        return pid_ > 0 && pidfd_ >= 0;
    }

    // Ends the daemon with the signal and waits until it is gone.
    void end(int sig) {
        if (pidfd_ < 0) return;
        kill(pid_, sig);
        pollfd p{pidfd_, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 10000), 1) << "pulseaudio " << pid_ << " did not end";
        close(pidfd_);
        pidfd_ = -1;
        pid_ = 0;
        std::filesystem::remove(dir_ / "run" / "pulse" / "pid");
    }
    void stop() { end(SIGTERM); }
    void kill_hard() { end(SIGKILL); }

    // pactl against this daemon.
    std::string pactl(const std::string& args) { return qorn_test::run(env() + "pactl " + args + " 2>&1"); }

  private:
    std::filesystem::path dir_;
    std::vector<NullSinkSpec> sinks_;
    pid_t pid_ = 0;
    int pidfd_ = -1;
};

// parec recording a sink's monitor into a raw file (s16le, 48 kHz, stereo) until stopped. The
// latency it asks for bounds the null sink's own: 20 ms keeps the server from reading ahead.
class MonitorRecording {
  public:
    MonitorRecording(PulseDaemon& daemon, const std::string& sink, std::filesystem::path file,
                     int latency_ms = 20)
        : file_(std::move(file)) {
        const std::string server = daemon.server();
        std::vector<std::string> args = {"parec",
                                         "--server=" + server,
                                         "-d",
                                         sink + ".monitor",
                                         "--raw",
                                         "--format=s16le",
                                         "--rate=48000",
                                         "--channels=2",
                                         "--latency-msec=" + std::to_string(latency_ms),
                                         file_.string()};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "parec", nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
        // Ready once the daemon lists its recording stream and the first samples reached the
        // file (states, polled with a bound).
        for (int i = 0; i < 500 && pid_; ++i) {
            std::error_code ec;
            const uintmax_t size = std::filesystem::file_size(file_, ec);
            if (!ec && size > 0 &&
                daemon.pactl("list short source-outputs").find("\t") != std::string::npos) {
                started_ = std::chrono::steady_clock::now();
                return;
            }
            usleep(10000);
        }
        ADD_FAILURE() << "parec did not start recording " << sink;
    }
    ~MonitorRecording() { stop(); }
    // parec writes its file in large steps and drops what it holds when stopped: first wait
    // until the file covers everything since the recording began (a state, with a bound).
    void stop() {
        if (!pid_) return;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        const uintmax_t want = static_cast<uintmax_t>((seconds + 0.1) * 48000) * 4;
        for (int i = 0; i < 1000; ++i) {
            std::error_code ec;
            const uintmax_t size = std::filesystem::file_size(file_, ec);
            if (!ec && size >= want) break;
            usleep(5000);
        }
        kill(pid_, SIGINT);
        int status;
        waitpid(pid_, &status, 0);
        pid_ = 0;
    }

  private:
    std::filesystem::path file_;
    pid_t pid_ = 0;
    std::chrono::steady_clock::time_point started_;
};

} // namespace audiotest
