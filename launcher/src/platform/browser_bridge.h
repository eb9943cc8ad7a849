// The browser bridge: the launcher's page and its commands served over HTTP
// on the loopback interface, so the page can be tested in a real browser.
// Only started by a command-line flag. It listens on 127.0.0.1 on a port the
// system picks, and refuses every request that does not carry the secret token
// made at start (the page sends it as a header), or whose Host or Origin is not
// the bridge's own, so neither a web page in a browser nor another user of the
// machine can drive it. A request is refused on its head, before its body is read.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app.h"
#include "result.h"

namespace tervalis {

class BrowserBridge {
  public:
    // `run_on_main` runs a job on the shell's main thread, where inline
    // commands run; it may drop a job unrun (the request is then answered).
    // `test_hooks` adds the routes only tests use (the scripted pickers).
    BrowserBridge(App& app, std::function<void(std::function<void()>)> run_on_main, bool test_hooks = false);
    ~BrowserBridge();
    BrowserBridge(const BrowserBridge&) = delete;
    BrowserBridge& operator=(const BrowserBridge&) = delete;

    // Binds and starts serving; the failure is a sentence.
    Status start();
    void stop();

    int port() const;
    std::string origin() const; // "http://127.0.0.1:<port>"
    const std::string& token() const;
    // The address to open in a browser, token included.
    std::string page_url() const;

    // Answers the pickers from a queue that tests fill over HTTP; the app uses
    // it when there is no window with native dialogs.
    DialogFacility& scripted_dialogs();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    bool started_ = false;
};

// Constant-time comparison of a presented token with the secret.
bool token_matches(const std::string& presented, const std::string& secret);
// 32 random bytes as 64 lower-case hexadecimal digits.
std::string make_bridge_token();

} // namespace tervalis
