/*
 * Implements the time family's interfaces as sets of command handlers. The static service hands
 * out clock and time zone objects and the shared memory handle. Those objects hold at most a clock
 * kind: offsets, location and rule live in the one time_state(), so a change through one session
 * shows in the others. Handlers that use this state lock its mutex and call init_locked() first.
 * Time zone conversions work on either the device's rule or one that the guest passes in.
 */
#include "services/time/time_service.h"

#include "services/misc/guest_buffer.h"

#include "core/log.h"
#include "core/metrics.h"
#include "ipc/service_helpers.h"
#include "services/time/time_registrar.h"
#include "services/time/time_state.h"
#include "services/time/tzif_rule.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace zelk::services {
namespace {

constexpr size_t kLocationNameSize = 0x24;

struct Now {
    int64_t posix_ns;
    int64_t steady_ns;
};
// The two clocks are read one right after the other, so that their difference belongs to nearly
// the same moment.
Now now() {
    return {host_posix_ns(), int64_t(now_ns())};
}

// Returns a reference into the shared state, so the caller must hold the state's mutex for as long
// as it uses it.
int64_t& offset_of(TimeState& state, ClockKind kind) {
    return kind == ClockKind::local ? state.clocks.local_offset : state.clocks.network_offset;
}

// Pushes 24 bytes: the steady time in whole seconds, then the 16-byte source id without its
// terminator.
void push_time_point(ipc::Response& out, int64_t steady_ns) {
    out.push<int64_t>(steady_ns / 1'000'000'000);
    out.push_bytes(kSteadyClockSourceId, 16);
}

// Clocks of the same kind share one offset in the state; the object itself remembers only its
// kind.
void setup_system_clock(ipc::Service& s, ClockKind kind) {
    s.add(0, "GetCurrentTime", [kind](ipc::Request&, ipc::Response& out) {
        TimeState& state = time_state();
        std::lock_guard<std::mutex> lock(state.mutex);
        init_locked(state);
        out.push<int64_t>(host_posix_ns() / 1'000'000'000 + offset_of(state, kind));
        return 0u;
    });
    s.add(1, "SetCurrentTime", [kind](ipc::Request& in, ipc::Response&) {
        TimeState& state = time_state();
        std::lock_guard<std::mutex> lock(state.mutex);
        init_locked(state);
        const int64_t wanted = in.read<int64_t>(0);
        // The host's clock is left alone; only the distance to it is kept. If the host stands at
        // 1000 s and the guest asks for 1600 s, the offset is 600, and ten seconds later
        // GetCurrentTime answers 1610.
        offset_of(state, kind) = wanted - host_posix_ns() / 1'000'000'000;
        // Guests may read the time from shared memory without a command, so the contexts there
        // have to be rewritten with the new offset.
        if (state.shared_memory)
            update_steady_clock_context(state.clocks,
                                        reinterpret_cast<uint8_t*>(state.shared_memory->address));
        return 0u;
    });
    s.add(2, "GetSystemClockContext", [kind](ipc::Request&, ipc::Response& out) {
        TimeState& state = time_state();
        std::lock_guard<std::mutex> lock(state.mutex);
        init_locked(state);
        const Now n = now();
        // The same sum that update_steady_clock_context() publishes, so a guest gets a matching
        // context by command and from shared memory.
        out.push<int64_t>((n.posix_ns - n.steady_ns) / 1'000'000'000 + offset_of(state, kind));
        push_time_point(out, n.steady_ns);
        return 0u;
    });
    s.add(3, "SetSystemClockContext", ipc::accept("time", "SetSystemClockContext"));
}

void setup_steady_clock(ipc::Service& s) {
    s.add(0, "GetCurrentTimePoint", [](ipc::Request&, ipc::Response& out) {
        // Needs no lock, since the time point depends only on the steady clock and not on the
        // shared state.
        push_time_point(out, int64_t(now_ns()));
        return 0u;
    });
    s.add(2, "GetTestOffset", [](ipc::Request&, ipc::Response& out) {
        out.push_u64(0);
        return 0u;
    });
    s.add(200, "GetInternalOffset", [](ipc::Request&, ipc::Response& out) {
        out.push_u64(0);
        return 0u;
    });
}

std::string location_from(const ipc::Request& in) {
    // One byte longer than the name field and zeroed, so a name that fills all 0x24 bytes still
    // ends with a zero. A null payload gives an empty name.
    char name[kLocationNameSize + 1] = {};
    if (in.payload) std::memcpy(name, in.payload, std::min<uint64_t>(in.payload_size, kLocationNameSize));
    return name;
}

void push_location(ipc::Response& out, const std::string& name) {
    char bytes[kLocationNameSize] = {};
    // Copies at most 35 characters, which leaves a terminating zero in the 36-byte field; shorter
    // names are padded with zeros.
    std::memcpy(bytes, name.data(), std::min(name.size(), kLocationNameSize - 1));
    out.push_bytes(bytes, sizeof bytes);
}

// The rule the guest passes in input buffer 0 (it may be any bytes: the conversions bound it).
bool rule_from(const ipc::Request& in, TimeZoneRule& rule) {
    const ipc::IpcBuffer b = in.in_buffer(0);
    // False means that the rule was not read; the callers answer kTimeResultBadBuffer and do not
    // use it.
    return read_guest_buffer(b, &rule, sizeof rule);
}

uint32_t to_calendar(const TimeZoneRule& rule, int64_t time, ipc::Response& out) {
    CalendarTime calendar{};
    CalendarAdditionalInfo info{};
    // The check comes before the first push, so a failed conversion adds nothing to the response.
    if (!rule_to_calendar(rule, time, calendar, info)) return kTimeResultConversionFailed;
    out.push_bytes(&calendar, sizeof calendar);
    out.push_bytes(&info, sizeof info);
    return 0;
}

// Every POSIX time whose local calendar time under the rule is the given one (none in a gap,
// two in a repeated hour), ascending.
std::vector<int64_t> to_posix(const TimeZoneRule& rule, const CalendarTime& wanted) {
    // Tries each type's offset in turn: subtracts it from the local time, converts the result back
    // and keeps it if the same calendar time comes out. When clocks go back from UTC+2 to UTC+1 at
    // 01:00 UTC, local 02:30 is 9000 s into the day; both 9000 - 7200 = 1800 and 9000 - 3600 =
    // 5400 convert back to 02:30. In a gap no candidate does.
    std::vector<int64_t> times;
    // A coarse check that keeps month and day in the range days_from_civil() works with. Dates
    // such as 30 February pass it, but are dropped below because they convert back to a day in
    // March.
    if (wanted.month < 1 || wanted.month > 12 || wanted.day < 1 || wanted.day > 31) return times;
    const int64_t local = days_from_civil(wanted.year, unsigned(wanted.month), unsigned(wanted.day)) * 86400 +
                          int64_t(wanted.hour) * 3600 + int64_t(wanted.minute) * 60 + wanted.second;
    // The rule may come from the guest, so its count is limited to the size of the types array.
    const int types = std::clamp(rule.type_count, 0, kRuleMaxTypes);
    for (int i = 0; i < types; ++i) {
        const int64_t t = local - rule.types[i].utc_offset;
        CalendarTime c{};
        CalendarAdditionalInfo info{};
        if (!rule_to_calendar(rule, t, c, info)) continue;
        // Comparing every field also rejects out-of-range input: hour 25 converts back to hour 1
        // of the next day.
        if (c.year == wanted.year && c.month == wanted.month && c.day == wanted.day &&
            c.hour == wanted.hour && c.minute == wanted.minute && c.second == wanted.second &&
            std::find(times.begin(), times.end(), t) == times.end())
            times.push_back(t);
    }
    std::sort(times.begin(), times.end());
    // Sorting first means that the two earliest times are kept if a rule yields more.
    if (times.size() > 2) times.resize(2);
    return times;
}

uint32_t answer_posix(const ipc::Request& in, const TimeZoneRule& rule, ipc::Response& out) {
    CalendarTime wanted = in.read<CalendarTime>(0);
    const std::vector<int64_t> times = to_posix(rule, wanted);
    if (times.empty()) return kTimeResultConversionFailed;
    const ipc::IpcBuffer b = in.out_buffer(0);
    // The answer is cut to whole 8-byte entries that fit. A repeated hour with an 8-byte buffer
    // returns just the earlier time, and a null buffer returns a count of 0 with success.
    const size_t fit = b.address ? std::min<size_t>(times.size(), b.size / 8) : 0;
    if (fit && !write_guest_buffer(b, times.data(), fit * 8)) return kTimeResultBadBuffer;
    // This is the number of times written, not the number found, so the guest does not read past
    // what was filled in.
    out.push_u32(uint32_t(fit));
    return 0;
}

void setup_tz(ipc::Service& s) {
    s.add(0, "GetDeviceLocationName", [](ipc::Request&, ipc::Response& out) {
        TimeState& state = time_state();
        std::lock_guard<std::mutex> lock(state.mutex);
        init_locked(state);
        push_location(out, state.location);
        return 0u;
    });
    s.add(1, "SetDeviceLocationName", [](ipc::Request& in, ipc::Response&) {
        const std::string name = location_from(in);
        // Loaded into a separate rule before the mutex is taken: an unknown name leaves the
        // current location and rule as they were, and other sessions do not wait for the load.
        auto rule = std::make_unique<TimeZoneRule>();
        if (!load_zone_rule(name, *rule)) return kTimeResultLocationNotFound;
        TimeState& state = time_state();
        std::lock_guard<std::mutex> lock(state.mutex);
        // Must run before the assignments. If this were the first use of the state, a later
        // init_locked() would replace the new location with the configured zone.
        init_locked(state);
        // Name and rule change under one lock, so no handler sees the name of one zone with the
        // rule of another.
        state.location = name;
        state.rule = std::move(rule);
        return 0u;
    });
    s.add(2, "GetTotalLocationNameCount", [](ipc::Request&, ipc::Response& out) {
        // The list has one entry, the device's current location, which LoadLocationNameList
        // returns at index 0.
        out.push_u32(1);
        return 0u;
    });
    s.add(3, "LoadLocationNameList", [](ipc::Request& in, ipc::Response& out) {
        const uint32_t index = in.read<uint32_t>(0);
        const ipc::IpcBuffer b = in.out_buffer(0);
        uint32_t count = 0;
        // Any other index, or a buffer too small for one name, gives a count of 0 and still
        // succeeds.
        if (index == 0 && b.address && b.size >= kLocationNameSize) {
            TimeState& state = time_state();
            std::lock_guard<std::mutex> lock(state.mutex);
            init_locked(state);
            char name[kLocationNameSize] = {};
            std::memcpy(name, state.location.data(), std::min(state.location.size(), kLocationNameSize - 1));
            count = write_guest_buffer(b, name, sizeof name) ? 1 : 0;
        }
        out.push_u32(count);
        return 0u;
    });
    s.add(4, "LoadTimeZoneRule", [](ipc::Request& in, ipc::Response&) {
        const ipc::IpcBuffer b = in.out_buffer(0);
        // Checked before loading, so an unusable buffer is reported even when the location is also
        // unknown.
        if (!b.address || b.size < sizeof(TimeZoneRule)) return kTimeResultBadBuffer;
        auto rule = std::make_unique<TimeZoneRule>();
        if (!load_zone_rule(location_from(in), *rule)) return kTimeResultLocationNotFound;
        // The guest receives the rule as raw bytes and can pass them back to ToCalendarTime and
        // ToPosixTime, so the layout of TimeZoneRule is part of the interface.
        return write_guest_buffer(b, rule.get(), sizeof(TimeZoneRule)) ? 0u : kTimeResultBadBuffer;
    });
    s.add(5, "GetTimeZoneRuleVersion", [](ipc::Request&, ipc::Response& out) {
        out.push_zeros(16);
        return 0u;
    });
    s.add(100, "ToCalendarTime", [](ipc::Request& in, ipc::Response& out) {
        auto rule = std::make_unique<TimeZoneRule>();
        // The rule comes from the input buffer, while the time to convert is in the payload.
        if (!rule_from(in, *rule)) return kTimeResultBadBuffer;
        return to_calendar(*rule, in.read<int64_t>(0), out);
    });
    s.add(101, "ToCalendarTimeWithMyRule", [](ipc::Request& in, ipc::Response& out) {
        TimeState& state = time_state();
        std::lock_guard<std::mutex> lock(state.mutex);
        init_locked(state);
        // The lock is held through the conversion because SetDeviceLocationName may replace and
        // free the rule. init_locked() has made sure that the pointer is set.
        return to_calendar(*state.rule, in.read<int64_t>(0), out);
    });
    s.add(201, "ToPosixTime", [](ipc::Request& in, ipc::Response& out) {
        auto rule = std::make_unique<TimeZoneRule>();
        if (!rule_from(in, *rule)) return kTimeResultBadBuffer;
        return answer_posix(in, *rule, out);
    });
    s.add(202, "ToPosixTimeWithMyRule", [](ipc::Request& in, ipc::Response& out) {
        TimeState& state = time_state();
        std::lock_guard<std::mutex> lock(state.mutex);
        init_locked(state);
        // As in ToCalendarTimeWithMyRule, the rule is used in place and must not be replaced until
        // the answer is complete.
        return answer_posix(in, *state.rule, out);
    });
}

void setup_static(ipc::Service& s) {
    // Commands 0 and 4 both give a local clock, and 1 and 5 both a network clock. Setting the time
    // through one therefore changes what its counterpart reports.
    s.add(0, "GetStandardUserSystemClock",
          ipc::returns_object([] { return make_system_clock(ClockKind::local); }));
    s.add(1, "GetStandardNetworkSystemClock",
          ipc::returns_object([] { return make_system_clock(ClockKind::network); }));
    s.add(2, "GetStandardSteadyClock", ipc::returns_object(make_steady_clock));
    s.add(3, "GetTimeZoneService", ipc::returns_object(make_tz));
    s.add(4, "GetStandardLocalSystemClock",
          ipc::returns_object([] { return make_system_clock(ClockKind::local); }));
    s.add(5, "GetEphemeralNetworkSystemClock",
          ipc::returns_object([] { return make_system_clock(ClockKind::network); }));
    s.add(20, "GetSharedMemoryNativeHandle", [](ipc::Request&, ipc::Response& out) {
        TimeState& state = time_state();
        std::shared_ptr<kernel::KSharedMemory> memory;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            init_locked(state);
            // The contexts date from the last update, so they are refreshed before the guest gets
            // access to the memory.
            if (state.shared_memory)
                update_steady_clock_context(state.clocks,
                                            reinterpret_cast<uint8_t*>(state.shared_memory->address));
            // The copied pointer keeps the memory alive after the lock is released, so the handle
            // can be made without holding the mutex.
            memory = state.shared_memory;
        }
        const uint32_t handle = ipc::make_handle(memory);
        // A handle of 0 stands for failure and is not passed to the guest.
        if (!handle) return kTimeResultNoSharedMemory;
        out.copy_handles.push_back(handle);
        return 0u;
    });
    s.add(100, "IsStandardUserSystemClockAutomaticCorrectionEnabled", [](ipc::Request&, ipc::Response& out) {
        out.push_u8(0);
        return 0u;
    });
}

} // namespace

ipc::ServicePtr make_system_clock(ClockKind kind) {
    // The kind is captured by value, because the set-up function may use it after this call has
    // returned.
    return ipc::make_service("nn::timesrv::detail::service::ISystemClock",
                             [kind](ipc::Service& s) { setup_system_clock(s, kind); });
}
ipc::ServicePtr make_steady_clock() {
    return ipc::make_service("nn::timesrv::detail::service::ISteadyClock", setup_steady_clock);
}
ipc::ServicePtr make_tz() {
    return ipc::make_service("nn::timesrv::detail::service::ITimeZoneService", setup_tz);
}

ipc::ServicePtr make_static(const std::string& port, uint32_t) {
    return ipc::make_service(port, setup_static);
}

} // namespace zelk::services
