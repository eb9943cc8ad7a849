#pragma once
// The crash handler: reports what no other fault handler takes, then ends the process.
namespace zelk {

struct CrashHandlerOptions {
    bool write_report = true;
};

void install_crash_handler(const CrashHandlerOptions& options);

} // namespace zelk
