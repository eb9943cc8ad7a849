#pragma once
// The NVN shell: an HLE thunk for every proc-table name (stable guest addresses before the
// graphics back end exists), registration of the implementations with a signature check, the
// map of entry points outside the table, and the logging stub behind every unimplemented one.
#include <velorecomp/ctx>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelk::nvn {

// Once per process; later calls do nothing.
void install_nvn_shell();
bool nvn_shell_installed();

// Registers the implementation of a table row after checking its classes against the row
// (p and S count as l). Logs and refuses a mismatch or a name outside the table.
bool register_nvn_proc(const char* name, GuestFn fn, char ret, const char* args);
// Points a row's thunk at fn without a check and marks the row implemented.
bool bind_nvn_proc(const char* name, GuestFn fn);
// Records an entry point outside the table (a later registration replaces the earlier one).
bool register_nvn_extra(const char* name, GuestFn fn);

// One family's registration batch: rows of the table with their implementations' classes,
// then entry points outside the table. Gives the number of registrations refused.
struct NvnProcImpl {
    const char* name;
    GuestFn fn;
    char ret;
    const char* args;
};
struct NvnExtraImpl {
    const char* name;
    GuestFn fn;
};
template <size_t N> size_t register_nvn_batch(const NvnProcImpl (&rows)[N]) {
    size_t refused = 0;
    for (const NvnProcImpl& r : rows)
        refused += register_nvn_proc(r.name, r.fn, r.ret, r.args) ? 0 : 1;
    return refused;
}
template <size_t N> size_t register_nvn_extras(const NvnExtraImpl (&rows)[N]) {
    size_t refused = 0;
    for (const NvnExtraImpl& r : rows)
        refused += register_nvn_extra(r.name, r.fn) ? 0 : 1;
    return refused;
}

// What nvnDeviceGetProcAddress and nvnBootstrapLoader answer: the name's thunk address, or 0.
uint64_t nvn_proc_address(const char* name);
// True when names outside the table and the extra map are answered with null ([nvn] unknown).
bool unknown_nvn_mode();
bool unknown_mode_from_text(const std::string& text);

// The logging stub (an entry point: answers 0 in X0 and V0).
void unknown_nvn_proc(GuestContext* ctx);
void nvn_bootstrap_loader(GuestContext* ctx);
void nvn_device_get_proc_address(GuestContext* ctx);
// Shared bodies: nothing, or 0 in X0 (both with the end-of-call check).
void nvn_noop_proc(GuestContext* ctx);
void nvn_zero_proc(GuestContext* ctx);

// The stub's text for a row's arguments ("p=0x10 i=5 f=1.5").
std::string format_stub_args(const char* letters, const GuestContext* ctx);

// Statistics for the diagnostics overlay.
size_t count_implemented_procs();
bool nvn_proc_implemented(size_t row);
uint64_t stub_call_total();
uint64_t unlisted_call_total();
size_t stub_rows_called();
struct CalledProc {
    size_t row;
    uint64_t stub_calls;
    bool implemented;
};
std::vector<CalledProc> called_procs();
// The overlay's text: the summary line, then "Most called stubs" with up to 12 rows.
std::string format_proc_statistics();

} // namespace zelk::nvn
