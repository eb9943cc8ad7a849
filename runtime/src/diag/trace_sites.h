#pragma once
// Trace sites: mid-function hooks that log the guest registers (and the [diag] trace_peek
// words) each time the guest reaches one of the [diag] trace_sites addresses.
#include "guest/hook_registry.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zelk::diag {

// The addresses of a sites value: pieces split at commas and spaces, decimal or "0x" hex;
// zero and unreadable pieces are left out.
std::vector<uint64_t> parse_trace_sites(const std::string& text);
// The peek list: "x<n>[+/-offset]" (n below 32) or "sp[offset]"; other pieces are skipped.
std::vector<TracePeekItem> parse_trace_peek(const std::string& text);
// Arms every site of [diag] trace_sites; the count armed.
size_t arm_trace_sites();

} // namespace zelk::diag
