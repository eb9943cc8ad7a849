#pragma once
// HLE thunks: host functions with guest addresses of their own (0x7400000000 + 16 x index),
// so guest data can hold them like function pointers. A name without a host function gets a
// logging stub.
#include <velorecomp/ctx>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelk {

inline constexpr uint64_t kHleBase = 0x7400000000ull;
inline constexpr size_t kMaxHleThunks = 0x100000;

struct HleRecord {
    std::string name;
    std::atomic<GuestFn> callback{nullptr}; // replaced under the HLE mutex, read by dispatch without it
    std::atomic<uint64_t> calls{0};
    std::atomic<int32_t> zone_id{-1};
};

// Reserves the record array once so lock-free readers never see it move (start-up calls it;
// registration calls it too on first use).
void reserve_hle_table();

uint64_t register_hle_function(const char* name, GuestFn callback);
uint64_t hle_address(const char* name);
GuestFn find_host_symbol(const char* name);
bool is_hle_stub(uint64_t address);
// The record of a thunk address, or null.
HleRecord* hle_record_at(uint64_t address);
size_t hle_thunk_count();

const char* current_hle_name();
void set_current_hle_name(const char* name);

struct HleSummaryRow {
    std::string name;
    uint64_t calls = 0;
    bool has_callback = false;
};
std::vector<HleSummaryRow> hle_summary();

int64_t nvn_log_first_calls();

} // namespace zelk
