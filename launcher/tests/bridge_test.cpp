// The browser bridge, driven with curl against the real program started with
// "--browser-bridge --no-window": commands, events, pickers and the refusals.
#include <gtest/gtest.h>

#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <iostream>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "dump_check.h"
#include "fs/nup_builder.h"
#include "standin_support.h"
#include "test_support.h"

namespace tervalis {
namespace {

namespace fs = std::filesystem;
using testing::shell_quote;
using testing::TempDir;

// One launcher serving the bridge without a window.
struct BridgeLauncher {
    struct Options {
        std::string exe = TERVALIS_LAUNCHER_EXE;
        rlim_t fd_limit = 0; // 0: the test's own
        bool test_hooks = true;
        bool as_nobody = false; // root only: the launcher runs as the user nobody
        std::vector<std::pair<std::string, std::string>> env;
    };
    pid_t pid = -1;
    std::string port, token, log;

    // Starts it and waits for the address it prints; `pid` stays -1 when it never did.
    BridgeLauncher(const std::filesystem::path& home, const Options& o) {
        // A name of its own: a launcher made where an ended one stood must not read that one's address.
        static std::atomic<int> serial{0};
        log = (home / ("out-" + std::to_string(++serial) + ".txt")).string();
        pid = fork();
        if (pid < 0) return;
        if (pid == 0) {
            setenv("XDG_CONFIG_HOME", home.c_str(), 1);
            for (const auto& [name, value] : o.env)
                setenv(name.c_str(), value.c_str(), 1);
            if (o.fd_limit) {
                const rlimit files{o.fd_limit, o.fd_limit};
                setrlimit(RLIMIT_NOFILE, &files);
            }
            if (!freopen(log.c_str(), "w", stdout)) _exit(126);
            if (o.as_nobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
                _exit(126);
            execl(o.exe.c_str(), o.exe.c_str(), "--browser-bridge", "--no-window",
                  o.test_hooks ? "--test-hooks" : static_cast<char*>(nullptr), static_cast<char*>(nullptr));
            _exit(127);
        }
        const std::regex line(R"(browser bridge: http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64})\n)");
        for (int i = 0; i < 400 && port.empty(); ++i) {
            std::smatch m;
            const std::string text = testing::slurp(log);
            if (std::regex_search(text, m, line)) {
                port = m[1];
                token = m[2];
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
        }
    }
    // Ends it as the player would (SIGTERM); whether it ended cleanly.
    bool stop() {
        if (pid <= 0) return true;
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    ~BridgeLauncher() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    std::string base() const { return "http://127.0.0.1:" + port; }
    // curl with the token; gives "<status> <body>".
    std::string cmd(const std::string& name, const std::string& body, const std::string& extra = "") const {
        return testing::run_command("curl -s -o - -w ' %{http_code}' -X POST -H 'X-Tervalis-Token: " + token +
                                    "' " + extra + " --data-binary " + shell_quote(body) + " " + base() +
                                    "/cmd/" + name);
    }
};

class Bridge : public ::testing::Test {
  protected:
    void SetUp() override {
        launcher_ = std::make_unique<BridgeLauncher>(home.path(), options);
        ASSERT_GT(launcher_->pid, 0);
        port = launcher_->port;
        token = launcher_->token;
        ASSERT_FALSE(port.empty()) << testing::slurp(launcher_->log);
    }
    void TearDown() override {
        if (launcher_) {
            EXPECT_TRUE(launcher_->stop()) << "the bridge should end cleanly on SIGTERM";
        }
    }

    std::string base() const { return "http://127.0.0.1:" + port; }
    std::string cmd(const std::string& name, const std::string& body, const std::string& extra = "") {
        return launcher_->cmd(name, body, extra);
    }

    TempDir home;
    std::string port, token;
    BridgeLauncher::Options options;
    std::unique_ptr<BridgeLauncher> launcher_;
};

class BridgeForPlayers : public Bridge {
  protected:
    BridgeForPlayers() { options.test_hooks = false; }
};

TEST_F(BridgeForPlayers, TestRoutesAreNotServed) {
    for (const char* method : {"GET", "POST"})
        EXPECT_EQ(testing::run_command(std::string("curl -s -o /dev/null -w '%{http_code}' -X ") + method +
                                       " -H 'X-Tervalis-Token: " + token + "' --data-binary '[\"/x\"]' " +
                                       base() + "/test/pickers"),
                  "404")
            << method;
}

TEST_F(Bridge, CommandsAnswerWithTheRoutersTexts) {
    EXPECT_EQ(cmd("Play", "{}"), "\"Command Play not found\" 400");
    EXPECT_EQ(cmd("validate_dump", "{}"), "\"command validate_dump missing required key path\" 400");
    EXPECT_EQ(cmd("validate_dump", R"({"path":true})"),
              "\"invalid args `path` for command `validate_dump`: invalid type: boolean `true`, expected a "
              "string\" 400");
    EXPECT_EQ(cmd("save_config", R"({"config":{"lang":"en","jobs":3}})"), "null 200");
    const std::string got = cmd("get_config", "{}");
    ASSERT_TRUE(got.ends_with(" 200")) << got;
    const auto config = nlohmann::ordered_json::parse(got.substr(0, got.size() - 4));
    EXPECT_EQ(config["lang"], "en");
    EXPECT_EQ(config["jobs"], 3);
    EXPECT_EQ(config.begin().key(), "repo_dir");
}

TEST_F(Bridge, EventStreamCarriesCompactGameStatus) {
    const std::string out = testing::run_command("curl -s -N --max-time 1 -H 'X-Tervalis-Token: " + token +
                                                 "' " + base() + "/events");
    EXPECT_EQ(
        out.substr(0, out.find("\n\n") + 2),
        "event: game-status\n"
        "data: {\"state\":\"idle\",\"code\":null,\"crashed\":false,\"files\":[],\"message\":\"\",\"done\":0,"
        "\"total\":0}\n\n");
}

TEST_F(Bridge, PickersAnswerFromTheScriptedQueue) {
    EXPECT_EQ(testing::run_command("curl -s -X POST -H 'X-Tervalis-Token: " + token + "' --data-binary " +
                                   shell_quote(R"(["C:\\Games\\Dump", null])") + " " + base() +
                                   "/test/pickers"),
              "null");
    EXPECT_EQ(cmd("pick_folder", R"({"title":"Game dump"})"), "\"C:/Games/Dump\" 200");
    EXPECT_EQ(cmd("mods_pick_folder", "{}"), "null 200");
    EXPECT_EQ(cmd("mods_pick_archive", "{}"), "null 200"); // queue empty: cancelled
    const auto shown = nlohmann::json::parse(
        testing::run_command("curl -s -H 'X-Tervalis-Token: " + token + "' " + base() + "/test/pickers"));
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0]["title"], "Game dump");
    EXPECT_EQ(shown[2]["filters"][0]["extensions"], nlohmann::json({"zip", "7z"}));
}

TEST_F(Bridge, RefusesWithoutTokenOrFromAnotherOrigin) {
    struct Case {
        const char* what;
        std::string curl;
    };
    const std::string url = base() + "/cmd/get_config";
    const Case refused[] = {
        {"no token", "curl -s -o /dev/null -w '%{http_code}' -X POST -d '{}' " + url},
        {"wrong token", "curl -s -o /dev/null -w '%{http_code}' -X POST -H 'X-Tervalis-Token: " +
                            std::string(64, '0') + "' -d '{}' " + url},
        {"foreign origin", "curl -s -o /dev/null -w '%{http_code}' -X POST -H 'X-Tervalis-Token: " + token +
                               "' -H 'Origin: https://example.com' -d '{}' " + url},
        {"foreign host", "curl -s -o /dev/null -w '%{http_code}' -X POST -H 'X-Tervalis-Token: " + token +
                             "' -H 'Host: attacker.example:" + port + "' -d '{}' " + url},
        {"page without token", "curl -s -o /dev/null -w '%{http_code}' " + base() + "/"},
        {"events without token", "curl -s -o /dev/null -w '%{http_code}' --max-time 1 " + base() + "/events"},
    };
    for (const Case& c : refused)
        EXPECT_EQ(testing::run_command(c.curl), "403") << c.what;
    // The page's own origin is accepted; the token is never a cookie (cookies
    // ignore ports, so every server on 127.0.0.1 would be sent it) and a
    // command never takes it from its address.
    EXPECT_EQ(testing::run_command("curl -s -o /dev/null -w '%{http_code}' -X POST -H 'X-Tervalis-Token: " +
                                   token + "' -H 'Origin: " + base() + "' -d '{}' " + url),
              "200");
    EXPECT_EQ(testing::run_command(
                  "curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Cookie: tervalis_token=" + token +
                  "' -d '{}' " + url),
              "403");
    EXPECT_EQ(testing::run_command("curl -s -o /dev/null -w '%{http_code}' -X POST -d '{}' '" + url +
                                   "?token=" + token + "'"),
              "403");
    const std::string headers =
        testing::run_command("curl -s -D - -o /dev/null '" + base() + "/?token=" + token + "'");
    EXPECT_EQ(headers.find("Set-Cookie"), std::string::npos) << headers;
    EXPECT_NE(
        headers.find("Content-Security-Policy: default-src 'self'; img-src 'self' data: "
                     "https://images.gamebanana.com; media-src 'self'; style-src 'self' 'unsafe-inline'; "
                     "connect-src ipc: " +
                     base() + "\r\n"),
        std::string::npos)
        << headers;
}

// A raw connection to the bridge: sends, then reads until the bridge closes
// it. The receive bound only keeps a broken bridge from hanging the test.
struct RawClient {
    int fd = -1;
    explicit RawClient(const std::string& port) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        timeval bound{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    }
    ~RawClient() { close(fd); }
    // False once the bridge has closed the connection.
    bool send_all(const std::string& bytes) {
        for (size_t at = 0; at < bytes.size();) {
            const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }
    // Everything until the bridge closes; `closed` says whether it did.
    std::string read_to_end(bool& closed) {
        std::string out;
        char buf[4096];
        for (;;) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                closed = n == 0 || errno == ECONNRESET;
                return out;
            }
            out.append(buf, static_cast<size_t>(n));
        }
    }
    std::string read_some() {
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
};

// Oversized requests are refused on what has arrived, before the rest is
// read or kept, and the connection is closed. Each case sends a little more
// than the bridge's bound (the attack sizes were hundreds of megabytes).
TEST_F(Bridge, OversizedRequestsAreRefusedEarlyAndClosed) {
    const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
    std::string many_headers = "GET / HTTP/1.1\r\n" + host;
    for (int i = 0; i < 70; ++i)
        many_headers += "X-Pad-" + std::to_string(i) + ": 1\r\n";
    std::string large_head = "GET / HTTP/1.1\r\n" + host;
    for (int i = 0; i < 40; ++i)
        large_head += "X-Pad: " + std::string(2000, 'a') + "\r\n";
    struct Case {
        const char* what;
        std::string sent;
        const char* status;
    };
    const Case cases[] = {
        {"request line without end", std::string(9000, 'A'), "HTTP/1.1 414 "},
        {"too many header lines", many_headers, "HTTP/1.1 431 "},
        {"head larger than its bound", large_head, "HTTP/1.1 431 "},
        {"large body from another origin",
         "POST /cmd/get_config HTTP/1.1\r\n" + host +
             "Origin: http://example.com\r\nContent-Type: text/plain\r\nContent-Length: 400000000\r\n\r\n",
         "HTTP/1.1 403 "},
        {"authorised body over the bound",
         "POST /cmd/get_config HTTP/1.1\r\n" + host + "X-Tervalis-Token: " + token +
             "\r\nContent-Length: 16777217\r\n\r\n",
         "HTTP/1.1 413 "},
        {"chunked body",
         "POST /cmd/get_config HTTP/1.1\r\n" + host + "X-Tervalis-Token: " + token +
             "\r\nTransfer-Encoding: chunked\r\n\r\n",
         "HTTP/1.1 501 "},
    };
    for (const Case& c : cases) {
        RawClient client(port);
        client.send_all(c.sent);
        bool closed = false;
        const std::string got = client.read_to_end(closed);
        EXPECT_TRUE(got.starts_with(c.status)) << c.what << ": " << got.substr(0, 80);
        EXPECT_TRUE(closed) << c.what;
    }
    // The bridge still serves.
    EXPECT_EQ(cmd("save_config", R"({"config":{}})"), "null 200");
}

// Requests whose framing two readers could read differently are refused.
TEST_F(Bridge, AmbiguousFramingIsRefused) {
    const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
    const std::string auth = "X-Tervalis-Token: " + token + "\r\n";
    const std::pair<const char*, std::string> cases[] = {
        {"a zero length, then another", "POST /cmd/get_config HTTP/1.1\r\n" + host + auth +
                                            "Content-Length: 0\r\nContent-Length: 2\r\n\r\n{}"},
        {"text after the version", "GET /cmd/get_config HTTP/1.1 extra\r\n" + host + auth + "\r\n"},
        {"a second version", "GET / HTTP/1.1x\r\n" + host + auth + "\r\n"},
        {"two Host headers, the first right", "POST /cmd/get_config HTTP/1.1\r\n" + host +
                                                  "Host: attacker.example\r\n" + auth +
                                                  "Content-Length: 2\r\n\r\n{}"},
    };
    for (const auto& [what, sent] : cases) {
        RawClient client(port);
        client.send_all(sent);
        bool closed = false;
        const std::string got = client.read_to_end(closed);
        EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << what << ": " << got.substr(0, 80);
    }
    EXPECT_EQ(cmd("save_config", R"({"config":{}})"), "null 200");
}

// Clients without the token flood a launcher of few descriptors (as under
// `prlimit --nofile=128`), in every way such a client can hold a connection:
// room is made from them, so each of the page's requests still gets in.
class BridgeOfFewDescriptors : public Bridge {
  protected:
    BridgeOfFewDescriptors() { options.fd_limit = 128; }
};

enum class Flood { Assets, Commands, Idle, SlowHeads };

// Four threads, each keeping a ring of connections of one kind open and
// replacing its oldest with a new one, so the flood never lets up.
class Flooders {
  public:
    Flooders(Flood kind, const std::string& port, const std::string& asset) {
        const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
        std::string opening;
        switch (kind) {
        case Flood::Assets:
            opening = "GET " + asset + " HTTP/1.1\r\n" + host + "\r\n";
            break;
        case Flood::Commands:
            opening = "POST /cmd/get_config HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}";
            break;
        case Flood::Idle:
            break;
        case Flood::SlowHeads:
            opening = "GET / HTTP/1.1\r\n" + host + "X-Slow: ";
            break;
        }
        for (int t = 0; t < 4; ++t)
            threads_.emplace_back([this, kind, port, opening] {
                std::deque<int> ring;
                size_t turn = 0;
                while (!stop_) {
                    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
                    sockaddr_in addr{};
                    addr.sin_family = AF_INET;
                    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
                    connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
                    pollfd p{fd, POLLOUT, 0};
                    poll(&p, 1, 100);
                    if (!opening.empty()) (void)!send(fd, opening.data(), opening.size(), MSG_NOSIGNAL);
                    ring.push_back(fd);
                    if (kind == Flood::SlowHeads) // one more byte of a header that never ends, in turn
                        (void)!send(ring[++turn % ring.size()], "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (ring.size() > 300) {
                        close(ring.front());
                        ring.pop_front();
                    }
                    started_ = true;
                    // Still a thousand new connections a second per thread, far past
                    // the cap, without starving the machine the test shares.
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                for (int fd : ring)
                    close(fd);
            });
        while (!started_)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Flooders() {
        stop_ = true;
        for (std::thread& t : threads_)
            t.join();
    }

  private:
    std::atomic<bool> stop_{false}, started_{false};
    std::vector<std::thread> threads_;
};

TEST_F(BridgeOfFewDescriptors, EveryRequestWithTheTokenGetsInUnderEveryFlood) {
    // The page's own script, which anyone may fetch without the token.
    const std::string page = testing::run_command("curl -s '" + base() + "/?token=" + token + "'");
    std::smatch script;
    const bool has_script = std::regex_search(page, script, std::regex(R"(/assets/[^"']+\.js)"));
    const std::string asset = has_script ? script.str() : "/icon.png";
    const std::pair<const char*, Flood> floods[] = {
        {"asset requests without the token", Flood::Assets},
        {"command requests without the token", Flood::Commands},
        {"idle connections that send nothing", Flood::Idle},
        {"slow partial headers", Flood::SlowHeads},
    };
    for (const auto& [what, kind] : floods) {
        int answered = 0;
        std::string missed; // what the requests that got no answer saw instead
        {
            Flooders flood(kind, port, asset);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            for (int i = 0; i < 50; ++i) {
                const std::string got = testing::run_command(
                    "curl -sS -o - -w ' %{http_code}' --max-time 20 -X POST -H 'X-Tervalis-Token: " + token +
                    "' --data-binary '{\"config\":{}}' " + base() + "/cmd/save_config 2>&1");
                if (got == "null 200")
                    ++answered;
                else
                    missed += "\n  " + got;
            }
        }
        std::cout << "[ figure   ] " << what << ": " << answered << " of 50 answered" << std::endl;
        EXPECT_EQ(answered, 50) << what << missed;
    }
}

// Clients that send their requests slowly, and open event streams, hold no
// request worker: a command is still answered while both are held open.
TEST_F(Bridge, SlowClientsAndOpenStreamsDoNotStallCommands) {
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 40; ++i) {
        held.push_back(std::make_unique<RawClient>(port));
        ASSERT_TRUE(held.back()->send_all("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nX-Slow: 1\r\n"));
    }
    for (int i = 0; i < 20; ++i) {
        held.push_back(std::make_unique<RawClient>(port));
        ASSERT_TRUE(held.back()->send_all("GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                          "\r\nX-Tervalis-Token: " + token + "\r\n\r\n"));
        EXPECT_NE(held.back()->read_some().find("200"), std::string::npos) << "stream " << i;
    }
    EXPECT_EQ(cmd("save_config", R"({"config":{}})", "--max-time 30"), "null 200");
}

TEST_F(Bridge, DeepJsonIsRefusedAndTheLauncherLives) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string file = (home / "deep.json").string();
    testing::write_file(file, deep);
    const std::string got =
        testing::run_command("curl -s -o - -w ' %{http_code}' -X POST -H 'X-Tervalis-Token: " + token +
                             "' --data-binary @" + file + " " + base() + "/test/pickers");
    EXPECT_EQ(got, "a JSON list of answers (text or null) is wanted\n 400");
    EXPECT_EQ(testing::run_command("curl -s -o - -w ' %{http_code}' -X POST -H 'X-Tervalis-Token: " + token +
                                   "' --data-binary @" + file + " " + base() + "/cmd/get_config"),
              "\"The arguments are not JSON: nested deeper than 64 levels\" 400");
    EXPECT_EQ(cmd("save_config", R"({"config":{}})"), "null 200");
}

// A real browser loads the page through the bridge; the page's attempt to
// reach another origin is stopped by the security policy.
TEST_F(Bridge, BrowserBlocksForeignFetchByPolicy) {
    if (testing::run_command("command -v chromium").empty()) GTEST_SKIP() << "chromium is not installed";
    const std::string dom =
        testing::run_command("timeout 30 chromium --headless --no-sandbox --disable-gpu --user-data-dir=" +
                             shell_quote((home / "chrome").string()) + " --timeout=3000 --dump-dom " +
                             shell_quote(base() + "/?token=" + token + "&csp-probe=1") + " 2>/dev/null");
    // The built-in page says it is running; the real page renders its screen frame.
    if (dom.find("The launcher is running.") == std::string::npos &&
        dom.find("id=\"view\"") == std::string::npos)
        FAIL() << dom;
    if (dom.find("id=\"app\"") == std::string::npos)
        GTEST_SKIP() << "built-in page without script: nothing to probe";
    EXPECT_NE(dom.find("data-csp-blocked=\"http://127.0.0.2:9/probe\""), std::string::npos) << dom;
    EXPECT_NE(dom.find("data-csp-probe=\"failed\""), std::string::npos) << dom;
}

// A release package's launcher whose set-up tools are our stand-in, set to
// a dump of the game: launchers started from it set the game up through
// their bridge as the Setup screen does.
class BridgeSetUps : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::make_release_package(tools, pkg, TERVALIS_LAUNCHER_EXE);
        testing::write_dump_exefs(dir / "dump/exefs");
        testing::write_file(dir / "dump/romfs/a.bin", "a");
        settings({});
        options.exe = (pkg / "Tervalis-launcher").string();
        options.env = {{"ZELK_FS_ROMFS_FILES", "0"}, {"QORN_BUILD_CPU", "compat"}};
    }
    void TearDown() override { fs::permissions(pkg, fs::perms::owner_all, fs::perm_options::add); }
    void settings(const nlohmann::json& more) {
        nlohmann::json config = more;
        config["dump_dir"] = (dir / "dump").string();
        testing::write_file(home / "com.tervalis.launcher/launcher.json", config.dump());
    }
    // The headless set-up of the same package: its exit code and last line.
    std::pair<int, std::string> prepare(const std::string& as = "", const fs::path& dump = {}) {
        int status = -1;
        const std::string out = testing::run_command(
            "env ZELK_FS_ROMFS_FILES=0 QORN_BUILD_CPU=compat XDG_CONFIG_HOME=" +
                shell_quote(home.path().string()) + " " + as + " " +
                shell_quote((pkg / "Tervalis-launcher").string()) + " --prepare --game " +
                shell_quote((dump.empty() ? dir / "dump" : dump).string()) + " 2>/dev/null",
            &status);
        const std::string trimmed = out.substr(0, out.find_last_not_of('\n') + 1);
        return {status, trimmed.substr(trimmed.rfind('\n') + 1)};
    }
    // Waits (bounded, only against a hang) until the set-up is not running.
    std::string setup_end(const BridgeLauncher& l) {
        for (int i = 0; i < 1200; ++i) {
            const std::string got = l.cmd("setup_status", "{}");
            if (got.ends_with(" 200")) {
                const auto state = nlohmann::json::parse(got.substr(0, got.size() - 4))["progress"]["state"];
                if (state != "running") return state;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "still running";
    }
    size_t build_runs() const {
        size_t n = 0;
        for (const auto& c : tools.calls())
            n += c["tool"] == "python3" && c["argv"].dump().find("--exefs") != std::string::npos;
        return n;
    }

    // Folders the user nobody may enter: one test runs the launcher as that user.
    const fs::path shared_temp = testing::temp_directory_others_enter();
    testing::Standins tools{{"uv", "git", "pwsh", "sh", "dotnet"}, shared_temp};
    TempDir dir{shared_temp}, home{shared_temp};
    fs::path pkg = dir / "pkg";
    BridgeLauncher::Options options;
};

bool process_gone(uint32_t pid) {
    const std::string stat = testing::slurp("/proc/" + std::to_string(pid) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
}

// Two launchers on the same settings: while the first builds, the second is
// refused, through its bridge and headless alike; once the first is killed,
// its lock goes with it and the second may set the game up.
TEST_F(BridgeSetUps, ASecondLauncherIsRefusedWhileTheFirstSetsTheGameUp) {
    const fs::path pidfile = dir / "build.pid";
    tools.plan(nlohmann::json::array({{{"tool", "python3"},
                                       {"match", {"--exefs"}},
                                       {"times", 1},
                                       {"pidfile", pidfile.string()},
                                       {"sleep", 60}}}));
    BridgeLauncher first(home.path(), options), second(home.path(), options);
    ASSERT_FALSE(first.port.empty() || second.port.empty())
        << testing::slurp(first.log) << testing::slurp(second.log);
    ASSERT_EQ(first.cmd("start_setup", "{}"), "null 200");
    for (int i = 0; i < 2000 && !fs::exists(pidfile); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(pidfile));
    const std::string busy = "Another launcher is setting this game up in " + slash_path(pkg) +
                             ": wait for it to finish, then try again.";
    EXPECT_EQ(second.cmd("start_setup", "{}"), nlohmann::json(busy).dump() + " 400");
    EXPECT_EQ(prepare(), std::make_pair(1, busy));
    EXPECT_EQ(build_runs(), 1u);

    const auto build = static_cast<uint32_t>(std::stoul(testing::slurp(pidfile)));
    kill(first.pid, SIGKILL);
    waitpid(first.pid, nullptr, 0);
    first.pid = -1;
    for (int i = 0; i < 2000 && !process_gone(build); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(process_gone(build)) << "the build ends with its launcher";
    EXPECT_EQ(second.cmd("start_setup", "{}"), "null 200");
    EXPECT_EQ(setup_end(second), "done");
    EXPECT_EQ(build_runs(), 2u);
    EXPECT_TRUE(second.stop());
}

// A set-up whose launcher ends mid-step, killed or ended as a closed window ends it: the next
// launcher says which step was cut off (not while another launcher still runs it), the next
// run's log says so too and goes on, and a finished set-up leaves nothing to tell.
TEST_F(BridgeSetUps, ASetUpCutOffMidStepIsToldAtTheNextStart) {
    const fs::path pidfile = dir / "build.pid";
    const std::string title = "Recompile the game code from your dump";
    const std::string note = "--- the last set-up was cut off during \"" + title +
                             "\" and did not finish; this one goes on from there and starts that step over";
    const auto cut_off = [](const BridgeLauncher& l) {
        const std::string got = l.cmd("setup_status", "{}");
        return got.ends_with(" 200") ? nlohmann::json::parse(got.substr(0, got.size() - 4))["cut_off"]
                                     : nlohmann::json(got);
    };
    for (const int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(signal == SIGKILL ? "killed" : "ended");
        fs::remove(pidfile);
        fs::remove(pkg / "setup.log");
        tools.plan(nlohmann::json::array({{{"tool", "python3"},
                                           {"match", {"--exefs"}},
                                           {"times", 1},
                                           {"pidfile", pidfile.string()},
                                           {"sleep", 60}}}));
        BridgeLauncher first(home.path(), options);
        ASSERT_FALSE(first.port.empty()) << testing::slurp(first.log);
        EXPECT_EQ(cut_off(first), nullptr);
        ASSERT_EQ(first.cmd("start_setup", "{}"), "null 200");
        for (int i = 0; i < 2000 && !fs::exists(pidfile); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(fs::exists(pidfile));
        {
            BridgeLauncher beside(home.path(), options);
            EXPECT_EQ(cut_off(beside), nullptr) << "the first launcher is still at it";
            EXPECT_TRUE(beside.stop());
        }
        kill(first.pid, signal);
        waitpid(first.pid, nullptr, 0);
        first.pid = -1;

        BridgeLauncher next(home.path(), options);
        ASSERT_FALSE(next.port.empty()) << testing::slurp(next.log);
        EXPECT_EQ(cut_off(next), nlohmann::json({{"id", "build"}, {"title", title}}));
        ASSERT_EQ(next.cmd("start_setup", "{}"), "null 200");
        EXPECT_EQ(setup_end(next), "done");
        const std::string log = testing::slurp(pkg / "setup.log");
        const size_t at = log.find(note + "\n--- setup: dump exefs ");
        EXPECT_NE(at, std::string::npos) << log;
        EXPECT_NE(log.rfind("--- setup: ", at), std::string::npos) << "the cut run's lines stand before it";
        EXPECT_FALSE(fs::exists(pkg / "work")) << "a package has no work folder";
        EXPECT_TRUE(next.stop());
        // With something to do again (the INI gone), a finished set-up leaves nothing to tell.
        fs::remove(pkg / "Tervalis.ini");
        BridgeLauncher after(home.path(), options);
        EXPECT_EQ(cut_off(after), nullptr);
        EXPECT_TRUE(after.stop());
        fs::remove(pkg / "build/done.json"); // the next case builds again
    }
}

// A player who cannot write the package's folder (as root: the launcher runs
// as the user nobody; else the folder loses its write permission): set-up is
// refused before any tool runs, naming the folder and what to choose instead,
// and starts once a Run folder of the player's is chosen.
TEST_F(BridgeSetUps, AReadOnlyPackageFolderIsRefusedBeforeAnyToolRuns) {
    const bool root = geteuid() == 0;
    std::string as;
    if (root) {
        if (testing::run_command("command -v setpriv").empty()) GTEST_SKIP() << "setpriv is not installed";
        as = "setpriv --reuid=65534 --regid=65534 --clear-groups";
        options.as_nobody = true;
        // The stand-in runs and records its runs for a launcher of another user too.
        fs::permissions(tools.dir().path(), fs::perms::all);
        for (const char* tool : {"tools/python/bin/python3", "tools/spirv_harness/spirv_harness"})
            fs::permissions(pkg / tool, fs::perms::all);
    } else {
        fs::permissions(pkg, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
    }
    BridgeLauncher launcher(home.path(), options);
    ASSERT_FALSE(launcher.port.empty()) << testing::slurp(launcher.log);
    const std::string refused = "Set up cannot write to " + slash_path(pkg) +
                                " (Permission denied): unpack the release package into a folder of your own, "
                                "or choose a Run folder you can write to in Settings, Launcher.";
    EXPECT_EQ(launcher.cmd("start_setup", "{}"), nlohmann::json(refused).dump() + " 400");
    EXPECT_EQ(prepare(as), std::make_pair(1, refused));
    EXPECT_TRUE(tools.calls().empty());

    const fs::path run = dir / "run";
    fs::create_directories(run);
    fs::permissions(run, fs::perms::all);
    settings({{"game_dir", run.string()}});
    EXPECT_EQ(launcher.cmd("start_setup", "{}"), "null 200");
    EXPECT_EQ(setup_end(launcher), "done");
    EXPECT_TRUE(fs::exists(run / "setup.log"));
    EXPECT_TRUE(launcher.stop());
}

// What would fail the build or the last step is said before any tool runs, by
// Setup and --prepare alike: the package's runtime missing, game files at a
// path Tervalis.ini cannot store.
TEST_F(BridgeSetUps, WhatWouldFailTheBuildOrTheIniIsRefusedBeforeAnyToolRuns) {
    const fs::path odd = dir / "d \"x ;y";
    fs::copy(dir / "dump", odd, fs::copy_options::recursive);
    struct Case {
        const char* what;
        std::function<void()> make;
        fs::path dump;
        std::string refused;
    };
    const Case cases[] = {
        {"no runtime", [&] { fs::remove(pkg / "libqorn_rt.so"); }, dir / "dump",
         "The game's runtime libqorn_rt.so is missing from " + slash_path(pkg) +
             ": the game cannot start without it. Extract the release zip again so it is complete."},
        {"a dump path the INI cannot store", [&] { testing::write_file(pkg / "libqorn_rt.so", ""); }, odd,
         "The folder " + slash_path(odd / "romfs") +
             " cannot be used: its path holds a double quote (\") together with \";\", \"#\" or a blank at "
             "its "
             "end, which Tervalis.ini cannot store. Move your game files to a folder whose path has no "
             "double "
             "quote, then choose them again."},
    };
    std::vector<std::unique_ptr<BridgeLauncher>> launchers;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        testing::write_file(home / "com.tervalis.launcher/launcher.json",
                            nlohmann::json{{"dump_dir", c.dump.string()}}.dump());
        // Kept to the end: each launcher's output file is named by its address.
        BridgeLauncher& launcher =
            *launchers.emplace_back(std::make_unique<BridgeLauncher>(home.path(), options));
        ASSERT_FALSE(launcher.port.empty()) << testing::slurp(launcher.log);
        EXPECT_EQ(launcher.cmd("start_setup", "{}"), nlohmann::json(c.refused).dump() + " 400");
        EXPECT_EQ(prepare("", c.dump), std::make_pair(1, c.refused));
        EXPECT_TRUE(tools.calls().empty());
        EXPECT_FALSE(fs::exists(pkg / "setup.log"));
        EXPECT_TRUE(launcher.stop());
    }
}

// A package import through the bridge: the page's events over SSE, thinned to
// about one per hundredth of the bytes.
class BridgeImport : public Bridge {
  protected:
    BridgeImport() {
        testing::write_file(repo / "recomp/games/qorn/config.py", "");
        testing::write_file(repo / "runtime/CMakeLists.txt", "");
        testing::write_file(home / "com.tervalis.launcher/launcher.json",
                            "{\"repo_dir\": " + nlohmann::json(repo.string()).dump() + "}");
        for (int i = 0; i < 300; ++i)
            testing::write_file(src / "romfs" / ("d" + std::to_string(i % 9)) / ("f" + std::to_string(i)),
                                std::string(100 + i, char('a' + i % 26)));
        testing::write_file(src / "exefs/main", std::string(5000, 'm'));
        nupb::TreePacker packer(true);
        testing::write_file(home / "pkg.nup", packer.pack({{0, src / "exefs", src / "romfs"}}));
    }
    std::filesystem::path repo = home / "repo", src = home / "src";
};

TEST_F(BridgeImport, ImportUnpacksAndReportsOverTheEventStream) {
    const std::string events = (home / "events.txt").string();
    const std::string pid =
        testing::run_command("curl -s -N -H 'X-Tervalis-Token: " + token + "' " + base() + "/events > " +
                             shell_quote(events) + " 2>/dev/null & echo $!");
    for (int i = 0; i < 2000 && testing::slurp(events).find("event: game-status") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string answer =
        cmd("import_nup", nlohmann::json({{"path", "  " + (home / "pkg.nup").string() + "\n"}}).dump());
    const std::filesystem::path out = repo / "game/nup_dump";
    EXPECT_EQ(answer, nlohmann::json(out.string()).dump() + " 200");
    int status = -1;
    EXPECT_EQ(testing::run_command("diff -r " + shell_quote((src / "romfs").string()) + " " +
                                       shell_quote((out / "base/romfs").string()) + " 2>&1",
                                   &status),
              "");
    EXPECT_EQ(status, 0);
    const std::string size = testing::run_command("stat -c %s " + shell_quote((home / "pkg.nup").string()));
    EXPECT_EQ(testing::slurp(out / ".nup_done") + "\n", "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf:" + size);
    // The last event carries done = total; wait for it, then read them all.
    std::vector<nlohmann::json> progress;
    for (int i = 0; i < 2000; ++i) {
        progress.clear();
        const std::string text = testing::slurp(events);
        for (size_t at = 0; (at = text.find("event: nup-progress\ndata: ", at)) != std::string::npos;) {
            at += 26;
            progress.push_back(nlohmann::json::parse(text.substr(at, text.find('\n', at) - at)));
        }
        if (!progress.empty() && progress.back()["done"] == progress.back()["total"]) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    testing::run_command("kill " + pid);
    ASSERT_GE(progress.size(), 3u);
    const uint64_t total = progress.back()["total"];
    EXPECT_LE(progress.size(), 102u) << "301 reports thinned to about one per hundredth";
    for (size_t i = 1; i + 1 < progress.size(); ++i)
        EXPECT_GE(progress[i]["done"].get<uint64_t>() - progress[i - 1]["done"].get<uint64_t>(), total / 100);
    EXPECT_EQ(progress.back()["file"], "");

    // The same package again: the same answer, nothing rewritten.
    const auto before = std::filesystem::last_write_time(out / "base/romfs/d0/f0");
    const auto marker = std::filesystem::last_write_time(out / ".nup_done");
    EXPECT_EQ(cmd("import_nup", nlohmann::json({{"path", (home / "pkg.nup").string()}}).dump()), answer);
    EXPECT_EQ(std::filesystem::last_write_time(out / "base/romfs/d0/f0"), before);
    EXPECT_EQ(std::filesystem::last_write_time(out / ".nup_done"), marker);
    EXPECT_EQ(cmd("import_nup", nlohmann::json({{"path", (out / ".nup_done").string()}}).dump()),
              "\"This file is too small to be a .nup package.\" 400");
}

} // namespace
} // namespace tervalis
