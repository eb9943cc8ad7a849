// The network tests' own HTTPS server on 127.0.0.1 (https_rig.py): a
// throw-away CA that curl trusts through CURL_CA_BUNDLE, answers from a routes
// file the test writes, and a log of every request.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support.h"

namespace tervalis::testing {

class HttpsRig {
  public:
    HttpsRig() {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execlp("python3", "python3", TERVALIS_HTTPS_RIG, "--dir", dir_.path().c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        // The rig prints its port once its certificate is made and it listens.
        FILE* from = fdopen(out[0], "r");
        char line[64] = {};
        if (!from || !fgets(line, sizeof line, from)) std::abort();
        port_ = std::atoi(line + 5);
        fclose(from);
        routes(nlohmann::json::object());
        setenv("CURL_CA_BUNDLE", ca().c_str(), 1);
    }
    ~HttpsRig() {
        close(stdin_); // the rig ends when its input does
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    HttpsRig(const HttpsRig&) = delete;
    HttpsRig& operator=(const HttpsRig&) = delete;

    std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
    std::string ca() const { return (dir_ / "ca.pem").string(); }
    const std::filesystem::path& dir() const { return dir_.path(); }

    // Replaces every answer at once (read again by the rig for each request).
    void routes(const nlohmann::json& table) {
        write_file(dir_ / "routes.tmp", table.dump());
        std::filesystem::rename(dir_ / "routes.tmp", dir_ / "routes.json");
    }
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        const std::string text = slurp(dir_ / "requests.log");
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
        return out;
    }
    size_t count(const std::string& path_prefix) const {
        size_t n = 0;
        for (const auto& r : requests())
            n += r["path"].get<std::string>().rfind(path_prefix, 0) == 0;
        return n;
    }

  private:
    TempDir dir_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};

} // namespace tervalis::testing
