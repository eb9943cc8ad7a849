// The one way the launcher makes an HTTPS request or runs a system tool: the
// system's curl (or tar) started from an argument vector through the process
// layer, standard input on the null device, at a lower priority, its output
// read with a bound.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "platform/tool_names.h"
#include "result.h"

namespace tervalis::net {

// A system program: "<system root>\System32\<name>" when that file exists,
// else the bare name for the search path. Here (no system root in the table)
// always the bare name.
std::string system32_tool(std::string_view program, const platform::ToolNames& names = platform::kToolNames);

// curl with the common options of the release host's requests; callers append
// their own options and the URL.
platform::ChildLaunch curl_command();

// How a bounded run ended.
struct BoundedRun {
    int exit_code = 0;         // 128 + the signal for a child ended by a signal
    std::string out, err;      // at most the limits (out: limit + 1 when it was exceeded)
    bool out_exceeded = false; // more standard output than the limit: the child was ended
};

// Runs the program to its end, reading standard output and standard error at
// the same time. More than `out_limit` bytes of output end the child at once
// (it cannot fill memory); standard error keeps its first `err_limit` bytes.
// The failure is the system's text for a program that cannot be started.
Result<BoundedRun> run_bounded(platform::ChildLaunch launch, size_t out_limit, size_t err_limit);

// Reads a captured error pipe on a thread of its own, keeping its first
// `limit` bytes, until the pipe ends.
class ErrorReader {
  public:
    ErrorReader(int fd, size_t limit);
    ~ErrorReader();
    ErrorReader(const ErrorReader&) = delete;
    ErrorReader& operator=(const ErrorReader&) = delete;
    // Waits for the end of the pipe and gives what was kept.
    std::string finish();

  private:
    struct State;
    State* state_;
};

// Decoded as UTF-8 (invalid sequences replaced) and trimmed of white space.
std::string tool_text(std::string_view bytes);
// The last line of that text that is not empty: curl names a failure once
// for every attempt of a request it retried.
std::string last_line(std::string_view bytes);

// curl's own failure line ("curl: (22) ..."), the last one when it retried;
// a certificate it does not trust becomes a sentence that says so and what to
// do. The last line of the text when there is no such line.
std::string curl_failure_text(std::string_view err);

// The overall time limit of a download, in seconds, beside its stall limit:
// five minutes plus one second for every 32 KiB (a slow line of 256 kbit/s),
// at most six hours; an hour when the size is not known.
uint64_t download_time_limit(uint64_t bytes);

} // namespace tervalis::net
