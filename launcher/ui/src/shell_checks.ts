// Checks that the launcher's own tests rely on; keep this module imported by
// the page's entry whatever the screens become.
// - In the window, the page calls game_status and, once that answer is back,
//   list_locales (the window logs the first use of each command).
// - With "csp-probe" in the address (browser bridge), the page tries to reach
//   a foreign origin and records on <body> what the security policy did.
import { invoke } from "./ipc";

export function runShellChecks(): void {
  invoke("game_status")
    .then(() => invoke("list_locales"))
    .catch(() => undefined);
  if (new URLSearchParams(location.search).has("csp-probe")) {
    document.addEventListener("securitypolicyviolation", (e) => {
      document.body.dataset.cspBlocked = e.blockedURI;
    });
    fetch("http://127.0.0.2:9/probe").then(
      () => (document.body.dataset.cspProbe = "reached"),
      () => (document.body.dataset.cspProbe = "failed"),
    );
  }
}
