// The browser bridge, driven with curl against the real program started with
// "--browser-bridge --no-window": commands, events, pickers and the refusals.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "test_support.h"

namespace tervalis {
namespace {

using testing::TempDir;
using testing::shell_quote;

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto out = home / "out.txt";
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
      freopen(out.c_str(), "w", stdout);
      execl(TERVALIS_LAUNCHER_EXE, TERVALIS_LAUNCHER_EXE, "--browser-bridge", "--no-window",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    const std::regex line(R"(browser bridge: http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64})\n)");
    for (int i = 0; i < 200 && port.empty(); ++i) {
      std::smatch m;
      const std::string text = testing::slurp(out);
      if (std::regex_search(text, m, line)) {
        port = m[1];
        token = m[2];
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
    ASSERT_FALSE(port.empty()) << testing::slurp(out);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the bridge should end cleanly on SIGTERM";
    }
  }

  std::string base() const { return "http://127.0.0.1:" + port; }

  // curl with the token; gives "<status> <body>".
  std::string cmd(const std::string& name, const std::string& body, const std::string& extra = "") {
    return testing::run_command("curl -s -o - -w ' %{http_code}' -X POST -H 'X-Tervalis-Token: " + token + "' " +
                                extra + " --data-binary " + shell_quote(body) + " " + base() + "/cmd/" + name);
  }

  TempDir home;
  std::string port, token;
  pid_t pid_ = -1;
};

TEST_F(Bridge, CommandsAnswerWithTheRoutersTexts) {
  EXPECT_EQ(cmd("Play", "{}"), "\"Command Play not found\" 400");
  EXPECT_EQ(cmd("validate_dump", "{}"), "\"command validate_dump missing required key path\" 400");
  EXPECT_EQ(cmd("validate_dump", R"({"path":true})"),
            "\"invalid args `path` for command `validate_dump`: invalid type: boolean `true`, expected a string\" 400");
  EXPECT_EQ(cmd("save_config", R"({"config":{"lang":"en","jobs":3}})"), "null 200");
  const std::string got = cmd("get_config", "{}");
  ASSERT_TRUE(got.ends_with(" 200")) << got;
  const auto config = nlohmann::ordered_json::parse(got.substr(0, got.size() - 4));
  EXPECT_EQ(config["lang"], "en");
  EXPECT_EQ(config["jobs"], 3);
  EXPECT_EQ(config.begin().key(), "repo_dir");
}

TEST_F(Bridge, EventStreamCarriesCompactGameStatus) {
  const std::string out = testing::run_command("curl -s -N --max-time 1 -H 'X-Tervalis-Token: " + token + "' " +
                                               base() + "/events");
  EXPECT_EQ(out.substr(0, out.find("\n\n") + 2),
            "event: game-status\n"
            "data: {\"state\":\"idle\",\"code\":null,\"crashed\":false,\"files\":[],\"message\":\"\",\"done\":0,"
            "\"total\":0}\n\n");
}

TEST_F(Bridge, PickersAnswerFromTheScriptedQueue) {
  EXPECT_EQ(testing::run_command("curl -s -X POST -H 'X-Tervalis-Token: " + token + "' --data-binary " +
                                 shell_quote(R"(["C:\\Games\\Dump", null])") + " " + base() + "/test/pickers"),
            "null");
  EXPECT_EQ(cmd("pick_folder", R"({"title":"Game dump"})"), "\"C:/Games/Dump\" 200");
  EXPECT_EQ(cmd("mods_pick_folder", "{}"), "null 200");
  EXPECT_EQ(cmd("mods_pick_archive", "{}"), "null 200");  // queue empty: cancelled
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
  for (const Case& c : refused) EXPECT_EQ(testing::run_command(c.curl), "403") << c.what;
  // The page's own origin, and the token as a cookie, are accepted.
  EXPECT_EQ(testing::run_command("curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Cookie: tervalis_token=" +
                                 token + "' -H 'Origin: " + base() + "' -d '{}' " + url),
            "200");
  const std::string headers = testing::run_command("curl -s -D - -o /dev/null '" + base() + "/?token=" + token + "'");
  EXPECT_NE(headers.find("Content-Security-Policy: default-src 'self'; img-src 'self' data: "
                         "https://images.gamebanana.com; media-src 'self'; style-src 'self' 'unsafe-inline'; "
                         "connect-src ipc: " + base() + "\r\n"),
            std::string::npos)
      << headers;
}

// A real browser loads the page through the bridge; the page's attempt to
// reach another origin is stopped by the security policy.
TEST_F(Bridge, BrowserBlocksForeignFetchByPolicy) {
  if (testing::run_command("command -v chromium").empty()) GTEST_SKIP() << "chromium is not installed";
  const std::string dom = testing::run_command(
      "timeout 30 chromium --headless --no-sandbox --disable-gpu --user-data-dir=" + shell_quote((home / "chrome").string()) +
      " --timeout=3000 --dump-dom " + shell_quote(base() + "/?token=" + token + "&csp-probe=1") +
      " 2>/dev/null");
  // The built-in page says it is running; the real page renders its screen frame.
  if (dom.find("The launcher is running.") == std::string::npos && dom.find("id=\"view\"") == std::string::npos)
    FAIL() << dom;
  if (dom.find("id=\"app\"") == std::string::npos) GTEST_SKIP() << "built-in page without script: nothing to probe";
  EXPECT_NE(dom.find("data-csp-blocked=\"http://127.0.0.2:9/probe\""), std::string::npos) << dom;
  EXPECT_NE(dom.find("data-csp-probe=\"failed\""), std::string::npos) << dom;
}

}  // namespace
}  // namespace tervalis
