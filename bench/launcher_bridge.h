// The real launcher started with its browser bridge for the launcher
// benchmarks: its address and token, and a curl call of one command.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tervalis::bench {

struct Bridge {
    std::string url, token, pid;
    bool ok = false;
    // `root` gets the settings home ("home") holding `launcher_json`.
    Bridge(const std::filesystem::path& root, const std::string& launcher_json, const std::string& exe) {
        std::filesystem::create_directories(root / "home/com.tervalis.launcher");
        std::ofstream(root / "home/com.tervalis.launcher/launcher.json") << launcher_json;
        const std::filesystem::path out = root / "bridge.txt";
        const std::string pid_file = (root / "bridge.pid").string();
        const std::string cmd = "XDG_CONFIG_HOME='" + (root / "home").string() + "' '" + exe +
                                "' --browser-bridge --no-window > '" + out.string() +
                                "' 2>/dev/null & echo $! > '" + pid_file + "'";
        if (std::system(cmd.c_str()) != 0) return;
        // Wait for the address line (the launcher prints it once it listens).
        for (int i = 0; i < 1000 && url.empty(); ++i) {
            std::ifstream in(out);
            std::string line;
            if (std::getline(in, line) && in.good()) {
                const size_t at = line.find("http://");
                const size_t tok = line.find("?token=");
                if (at != std::string::npos && tok != std::string::npos) {
                    url = line.substr(at, tok - at);
                    token = line.substr(tok + 7);
                }
            }
            if (url.empty()) std::system("sleep 0.01");
        }
        std::ifstream(pid_file) >> pid;
        ok = !url.empty() && !pid.empty();
    }
    ~Bridge() {
        if (!pid.empty()) std::system(("kill " + pid + " 2>/dev/null").c_str());
    }
    // The shell command that calls `name` with a JSON argument object, its answer to `out`.
    std::string curl(const std::string& name, const std::string& args,
                     const std::string& out = "/dev/null") const {
        return "curl -sf -X POST -H 'Content-Type: application/json' -H 'X-Tervalis-Token: " + token +
               "' -d '" + args + "' '" + url + "cmd/" + name + "' > '" + out + "'";
    }
};

} // namespace tervalis::bench
