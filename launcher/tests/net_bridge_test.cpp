// The update and the mod browser end to end through the real program's
// browser bridge: a copy of the launcher in a release-package folder updates
// itself from a package of the real program served by the test's own HTTPS
// server, and a mod is browsed, downloaded and installed; the events are
// read from the bridge's event stream.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "https_rig.h"
#include "test_support.h"

namespace tervalis {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing::HttpsRig;
using testing::run_command;
using testing::shell_quote;
using testing::slurp;
using testing::TempDir;
using testing::write_file;

constexpr const char* kCheck = "#!/bin/sh\necho '{\"reason\":\"up to date\"}'\nexit 0\n";

std::string without_newline(std::string s) {
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

void executable(const fs::path& file) {
    fs::permissions(file, fs::perms::owner_all);
}

class NetBridge : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::copy_file(TERVALIS_LAUNCHER_EXE, launcher / "Tervalis-launcher");
        write_file(launcher / "tools/build/qorn_build.py", "print('old')\n");
        write_file(launcher / "tools/python/bin/python3", kCheck);
        executable(launcher / "tools/python/bin/python3");
        write_file(launcher / "tools/old-only.txt", "stale");
        write_file(launcher / "locales/en.json", "{\"mine\":1}");
        write_file(game / "Tervalis", "built");
        fs::create_directories(game / "mods");
    }
    void TearDown() override {
        if (events_pid_ > 0) kill(events_pid_, SIGTERM), waitpid(events_pid_, nullptr, 0);
        if (pid_ > 0) kill(pid_, SIGTERM), waitpid(pid_, nullptr, 0);
    }

    void start(const json& config) {
        write_file(home / "com.tervalis.launcher/launcher.json", config.dump());
        const auto out = home / "out.txt";
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
            setenv("TMPDIR", temp.path().c_str(), 1);
            setenv("TERVALIS_RELEASE_API", rig.base().c_str(), 1);
            setenv("TERVALIS_RELEASE_OWNER", "owner", 1);
            setenv("TERVALIS_RELEASE_REPO", "repo", 1);
            setenv("TERVALIS_SITE_API_BASE", rig.base().c_str(), 1);
            setenv("TERVALIS_SITE_GAME_ID", "4242", 1);
            setenv("QORN_LAUNCHER_PRETEND_VERSION", "v0.0.1", 1);
            freopen(out.c_str(), "w", stdout);
            const std::string exe = (launcher / "Tervalis-launcher").string();
            execl(exe.c_str(), exe.c_str(), "--browser-bridge", "--no-window", static_cast<char*>(nullptr));
            _exit(127);
        }
        const std::regex line(R"(browser bridge: http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64})\n)");
        for (int i = 0; i < 400 && port.empty(); ++i) {
            std::smatch m;
            const std::string text = slurp(out);
            if (std::regex_search(text, m, line)) {
                port = m[1];
                token = m[2];
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
        }
        ASSERT_FALSE(port.empty()) << slurp(out);
        // The event stream, written to a file until the test ends.
        events_pid_ = fork();
        if (events_pid_ == 0) {
            freopen((home / "events.txt").c_str(), "w", stdout);
            execlp("curl", "curl", "-s", "-N", "-H", ("X-Tervalis-Token: " + token).c_str(),
                   ("http://127.0.0.1:" + port + "/events").c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        while (slurp(home / "events.txt").find("\n\n") == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // The answer's JSON, or the error text as a JSON string with ok false.
    json cmd(const std::string& name, const json& body, bool* ok = nullptr, int* status = nullptr) {
        const std::string got = run_command(
            "curl -s -o - -w ' %{http_code}' -X POST -H 'X-Tervalis-Token: " + token + "' --data-binary " +
            shell_quote(body.dump()) + " http://127.0.0.1:" + port + "/cmd/" + name);
        if (ok) *ok = got.ends_with(" 200");
        if (status) *status = std::stoi(got.substr(got.rfind(' ') + 1));
        return json::parse(got.substr(0, got.rfind(' ')));
    }
    // Waits until the stream has carried an event of that name for which `last` holds.
    template <class Pred> void wait_for_event(const std::string& name, Pred last) {
        for (;;) {
            const auto got = events(name);
            if (!got.empty() && last(got.back())) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Every event of that name so far.
    std::vector<json> events(const std::string& name) {
        std::vector<json> out;
        const std::string text = slurp(home / "events.txt");
        const std::string lead = "event: " + name + "\ndata: ";
        for (size_t at = text.find(lead); at != std::string::npos; at = text.find(lead, at + 1)) {
            const size_t start = at + lead.size(), end = text.find('\n', start);
            if (end != std::string::npos) out.push_back(json::parse(text.substr(start, end - start)));
        }
        return out;
    }

    HttpsRig rig;
    TempDir home, launcher, game, temp, work;
    std::string port, token;
    pid_t pid_ = -1, events_pid_ = -1;
};

TEST_F(NetBridge, TheLauncherUpdatesItselfFromARealPackage) {
    // The package: the real program and runtime library in the release layout.
    const fs::path root = work / "tree/Tervalis-1.4.0";
    fs::create_directories(root / "tools/build");
    fs::copy_file(TERVALIS_LAUNCHER_EXE, root / "Tervalis-launcher");
    fs::copy_file(TERVALIS_RUNTIME_LIB, root / "libqorn_rt.so");
    write_file(root / "tools/build/qorn_build.py", "print('new')\n");
    write_file(root / "tools/python/bin/python3", kCheck);
    executable(root / "tools/python/bin/python3");
    write_file(root / "locales/en.json", "{\"new\":1}");
    write_file(root / "locales/fr.json", "{\"fr\":1}");
    const std::string asset = "Tervalis-1.4.0-linux-x64.zip";
    run_command("cd " + shell_quote((work / "tree").string()) + " && zip -qr " +
                shell_quote((work / asset).string()) + " .");
    const std::string digest = run_command("sha256sum " + shell_quote((work / asset).string())).substr(0, 64);
    const json release = {{"tag_name", "v1.4.0"},
                          {"name", "Spring"},
                          {"html_url", rig.base() + "/page"},
                          {"assets",
                           {{{"name", asset},
                             {"browser_download_url", rig.base() + "/dl/" + asset},
                             {"size", fs::file_size(work / asset)},
                             {"digest", "sha256:" + digest}}}}};
    rig.routes({{"/repos/owner/repo/releases/latest", {{"body", release.dump()}}},
                {"/dl/" + asset, {{"file", (work / asset).string()}}}});
    start({{"game_dir", game.path().string()}});

    bool ok = false;
    const json check = cmd("check_update", json::object(), &ok);
    ASSERT_TRUE(ok) << check;
    EXPECT_EQ(check["current"], "v0.0.1");
    EXPECT_EQ(check["newer"], true);
    EXPECT_EQ(check["package"], true);
    EXPECT_EQ(check["latest"]["sha256"], digest);
    EXPECT_EQ(cmd("start_update", {{"release", check["latest"]}}, &ok), nullptr);
    ASSERT_TRUE(ok);
    json status;
    for (;;) {
        status = cmd("update_status", json::object());
        if (status["state"] != "running") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(status["state"], "done") << status;
    EXPECT_EQ(status["rebuild"], false);
    EXPECT_EQ(status["rebuild_reason"], "up to date");

    for (const char* rel : {"Tervalis-launcher", "libqorn_rt.so", "tools/build/qorn_build.py",
                            "tools/python/bin/python3", "locales/fr.json"}) {
        int same = -1;
        run_command("cmp -s " + shell_quote((root / rel).string()) + " " +
                        shell_quote((launcher / rel).string()),
                    &same);
        EXPECT_EQ(same, 0) << rel;
    }
    EXPECT_EQ(slurp(launcher / "locales/en.json"), "{\"mine\":1}");
    for (const char* rel :
         {"Tervalis-launcher", "tools/build/qorn_build.py", "tools/python/bin/python3", "tools/old-only.txt"})
        EXPECT_TRUE(fs::exists(launcher / "update/old" / rel)) << rel;
    // The record is stored before it is sent: wait for the stream to carry it.
    wait_for_event("update-status", [](const json& e) { return e["state"] == "done"; });
    std::vector<std::string> phases;
    for (const json& e : events("update-status"))
        if (phases.empty() || phases.back() != e["phase"]) phases.push_back(e["phase"]);
    EXPECT_EQ(phases, (std::vector<std::string>{"download", "verify", "unpack", "install", "check", "done"}));
}

TEST_F(NetBridge, AModIsBrowsedDownloadedAndInstalled) {
    write_file(work / "src/Cool/romfs/a.bin", "bytes");
    run_command("cd " + shell_quote((work / "src").string()) + " && zip -qr ../m.zip .");
    write_file(work / "t.png", "\x89PNG\r\n\x1a\nnot really more");
    const json registry = {{"mods",
                            {{{"id", "cool"},
                              {"name", "Cool Mod"},
                              {"author", "me"},
                              {"version", "2"},
                              {"thumbnail_url", rig.base() + "/t.png"},
                              {"files", {{{"name", "m.zip"}, {"url", rig.base() + "/m.zip"}}}}}}}};
    rig.routes({{"/registry.json", {{"body", registry.dump()}}},
                {"/apiv11/Mod/Index", {{"body", R"({"_aRecords":[{"_idRow":5,"_sName":"Site mod"}]})"}}},
                {"/m.zip", {{"file", (work / "m.zip").string()}}},
                {"/t.png", {{"file", (work / "t.png").string()}}}});
    start({{"mods_browse", true},
           {"mods_registry", rig.base() + "/registry.json"},
           {"game_dir", game.path().string()}});

    bool ok = false;
    const json page =
        cmd("mods_browse", {{"source", "all"}, {"sort", "likes"}, {"query", ""}, {"page", 1}}, &ok);
    ASSERT_TRUE(ok) << page;
    ASSERT_EQ(page["items"].size(), 2u) << page;
    EXPECT_EQ(page["items"][0]["id"], "cool");
    EXPECT_EQ(page["items"][1]["id"], "5");
    const json detail = cmd("mods_browse_detail", {{"source", "registry"}, {"id", "cool"}}, &ok);
    ASSERT_TRUE(ok) << detail;
    ASSERT_EQ(detail["files"].size(), 1u);
    EXPECT_EQ(detail["files"][0]["id"], "f-0");

    // The registry lists no checksum for it: only the player's word lets it in.
    const json refused =
        cmd("mods_download", {{"item", page["items"][0]}, {"file", detail["files"][0]}}, &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(refused.get<std::string>().starts_with("The listing gives no checksum for m.zip")) << refused;
    const json inspection =
        cmd("mods_download", {{"item", page["items"][0]}, {"file", detail["files"][0]}, {"unverified", true}},
            &ok);
    ASSERT_TRUE(ok) << inspection;
    ASSERT_EQ(inspection["candidates"].size(), 1u);
    EXPECT_EQ(inspection["candidates"][0]["name"], "Cool Mod");
    const json installed =
        cmd("mods_install",
            {{"session", inspection["session"]},
             {"picks", {{{"rel", inspection["candidates"][0]["rel"]}, {"name", "Cool Mod"}}}},
             {"win", false}},
            &ok);
    ASSERT_TRUE(ok) << installed;
    const fs::path mod = game / "mods/Cool Mod";
    EXPECT_EQ(json::parse(slurp(mod / "source.json")), (json{{"file", "m.zip"},
                                                             {"file_id", "f-0"},
                                                             {"gamebanana_id", nullptr},
                                                             {"id", "cool"},
                                                             {"kind", "registry"},
                                                             {"page_url", ""},
                                                             {"updated_at", 0},
                                                             {"version", "2"}}));
    EXPECT_EQ(slurp(mod / "thumb.png"), slurp(work / "t.png"));
    EXPECT_EQ(json::parse(slurp(mod / "mod.json"))["name"], "Cool Mod");
    const uint64_t size = fs::file_size(work / "m.zip");
    wait_for_event("mods-download", [&](const json& e) { return e["done"] == size; });
    EXPECT_EQ(events("mods-download").back(), (json{{"file_id", "f-0"}, {"done", size}, {"total", size}}));

    // Browsing off: the same refusal for all three, before any request.
    write_file(home / "com.tervalis.launcher/launcher.json", json{{"mods_browse", false}}.dump());
    const size_t before = rig.requests().size();
    for (const char* name : {"mods_browse", "mods_browse_detail", "mods_download"}) {
        const json args = std::string(name) == "mods_browse"
                              ? json{{"source", "all"}, {"sort", "likes"}, {"query", ""}, {"page", 1}}
                          : std::string(name) == "mods_browse_detail"
                              ? json{{"source", "registry"}, {"id", "cool"}}
                              : json{{"item", page["items"][0]}, {"file", detail["files"][0]}};
        EXPECT_EQ(cmd(name, args, &ok), "Browsing mods is off: turn it on in Settings, Launcher.") << name;
        EXPECT_FALSE(ok);
    }
    EXPECT_EQ(rig.requests().size(), before);
}

TEST_F(NetBridge, RestartStartsTheLauncherOfTheFolderAndEnds) {
    start({{"game_dir", game.path().string()}});
    bool ok = false;
    // The release host answers 404: curl's own sentence reaches the page, as the server's failure.
    int status_code = 0;
    EXPECT_EQ(cmd("check_update", json::object(), &ok, &status_code),
              "Could not reach Corvane: curl: (22) The requested URL returned error: 404");
    EXPECT_EQ(status_code, 502);
    // Only the earlier name is left in the folder: that one is started.
    fs::remove(launcher / "Tervalis-launcher");
    write_file(launcher / "qorn-launcher", "#!/bin/sh\npwd > started.txt\n");
    executable(launcher / "qorn-launcher");
    EXPECT_EQ(cmd("restart_launcher", json::object(), &ok), nullptr);
    int status = 0;
    ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    while (!fs::exists(launcher / "started.txt"))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    while (slurp(launcher / "started.txt").empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(fs::path(without_newline(slurp(launcher / "started.txt"))), launcher.path());
}

} // namespace
} // namespace tervalis
