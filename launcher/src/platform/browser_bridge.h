// The browser bridge: the launcher's page and its commands served over HTTP
// on the loopback interface, so the page can be tested in a real browser.
// Only started by a command-line flag. It listens on 127.0.0.1 on a port the
// system picks, and refuses every request that does not carry the secret token
// made at start, or whose Host or Origin is not the bridge's own, so neither a
// web page in a browser nor another user of the machine can drive it.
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
  // commands run.
  BrowserBridge(App& app, std::function<void(std::function<void()>)> run_on_main);
  ~BrowserBridge();
  BrowserBridge(const BrowserBridge&) = delete;
  BrowserBridge& operator=(const BrowserBridge&) = delete;

  // Binds and starts serving; the failure is a sentence.
  Status start();
  void stop();

  int port() const;
  std::string origin() const;  // "http://127.0.0.1:<port>"
  const std::string& token() const;
  // The address to open in a browser, token included.
  std::string page_url() const;

  // Answers the pickers from a queue that tests fill over HTTP; the app uses
  // it when there is no window with native dialogs.
  DialogFacility& scripted_dialogs();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Constant-time comparison of a presented token with the secret.
bool token_matches(const std::string& presented, const std::string& secret);
// 32 random bytes as 64 lower-case hexadecimal digits.
std::string make_bridge_token();

}  // namespace tervalis
