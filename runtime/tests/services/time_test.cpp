// The time family: zones loaded from the system's TZif files against Python's zoneinfo, the
// loader's refusals, file time and random bytes, and the time ports through real IPC.
#include "services/misc/host_random.h"
#include "services/time/host_filetime.h"
#include "services/time/time_state.h"
#include "services/time/tzif_rule.h"

#include "../ipc/session_client.h"
#include "core/config.h"
#include "guest/shared_memory_svc.h"
#include "ipc/service_registry.h"
#include "services/time/time_registrar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

using namespace zelk::services;

namespace {

// The zones differ in the arithmetic they need: Lord Howe moves its clocks by only half an hour,
// Chatham and Kolkata have offsets that are not whole hours, and UTC has no changes at all.
const char* const kZones[] = {"Europe/Berlin",   "America/Sao_Paulo", "Australia/Lord_Howe",
                              "Pacific/Chatham", "Asia/Kolkata",      "UTC"};

// A file that cannot be opened gives an empty vector and no error, so the caller has to check the
// size.
std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

TEST(ZoneRules, MatchZoneinfoForRandomTimes) {
    const std::string out = "tz_reference.txt";
    std::string command = std::string("python3 ") + QORN_TEST_DIR + "/tz_reference.py " + out + " 100000 14";
    for (const char* z : kZones)
        command += std::string(" ") + z;
    // The script has to finish before its output is opened, and system() waits for it. A nonzero
    // status, for instance without python3, ends the test here.
    ASSERT_EQ(std::system(command.c_str()), 0);

    std::map<std::string, std::unique_ptr<TimeZoneRule>> rules;
    for (const char* z : kZones) {
        rules[z] = std::make_unique<TimeZoneRule>();
        ASSERT_TRUE(load_zone_rule(z, *rules[z])) << z;
    }
    EXPECT_TRUE(rules["Europe/Berlin"]->go_ahead);
    EXPECT_TRUE(rules["Pacific/Chatham"]->go_ahead);

    std::ifstream in(out);
    std::string line;
    size_t lines = 0, mismatches = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string zone, abbreviation;
        int64_t time;
        int year, month, day, hour, minute, second, wday, yday, dst, offset;
        // The order of the fields must match what the script writes. The abbreviation is read as
        // text because some zones have a numeric one, such as "-03" for Sao Paulo.
        fields >> zone >> time >> year >> month >> day >> hour >> minute >> second >> wday >> yday >> dst >>
            offset >> abbreviation;
        ++lines;
        CalendarTime c{};
        CalendarAdditionalInfo info{};
        const bool ok = rule_to_calendar(*rules[zone], time, c, info);
        // An abbreviation may fill its eight bytes without a terminator, so the length is limited
        // to 8.
        const std::string got_abbreviation(info.abbreviation, strnlen(info.abbreviation, 8));
        if (!ok || c.year != year || c.month != month || c.day != day || c.hour != hour ||
            c.minute != minute || c.second != second || int(info.day_of_week) != wday ||
            int(info.day_of_year) != yday || int(info.is_dst) != dst || info.utc_offset != offset ||
            got_abbreviation != abbreviation) {
            // Only the first five mismatches are printed, but all are counted, so one broken rule
            // does not flood the output with thousands of lines.
            if (++mismatches <= 5)
                ADD_FAILURE() << line << " -> " << c.year << "-" << int(c.month) << "-" << int(c.day) << " "
                              << int(c.hour) << ":" << int(c.minute) << ":" << int(c.second) << " wday "
                              << info.day_of_week << " yday " << info.day_of_year << " dst " << info.is_dst
                              << " off " << info.utc_offset << " " << got_abbreviation;
        }
    }
    // This is the count passed to the script. Without the check an empty or shortened file would
    // pass with no mismatches.
    EXPECT_EQ(lines, 100000u);
    EXPECT_EQ(mismatches, 0u);
}

TEST(ZoneRules, RefusesBrokenFilesAndNames) {
    const std::vector<uint8_t> berlin = read_bytes("/usr/share/zoneinfo/Europe/Berlin");
    ASSERT_GT(berlin.size(), 100u);
    auto rule = std::make_unique<TimeZoneRule>();
    // Cut short anywhere, a file loads nothing and leaves the rule UTC.
    for (size_t cut : {size_t(0), size_t(4), size_t(43), size_t(60), berlin.size() / 2, berlin.size() - 2}) {
        // The lengths stop at different stages: nothing at all, the magic alone, one byte short of
        // the 44-byte TZif header, soon after that header, the middle of the file, and the last
        // two bytes of the closing rule line.
        EXPECT_FALSE(tzif_to_rule(berlin.data(), cut, *rule)) << cut;
        EXPECT_EQ(rule->transition_count, 0);
        EXPECT_STREQ(rule->chars, "UTC");
    }
    std::vector<uint8_t> bad = berlin;
    // Only the first letter of the magic changes and the length stays whole, so the refusal comes
    // from the magic and not from a size check.
    bad[0] = 'X';
    EXPECT_FALSE(tzif_to_rule(bad.data(), bad.size(), *rule));

    struct NameCase {
        const char* name;
        bool valid;
    };
    // Several folder levels and a plus sign are fine. Refused are names that climb with "..",
    // start or end with a slash, have an empty part between slashes, are empty, or contain a
    // space.
    for (const NameCase& c : {NameCase{"Europe/Berlin", true},
                              {"Etc/GMT+5", true},
                              {"UTC", true},
                              {"America/Argentina/Buenos_Aires", true},
                              {"../../etc/passwd", false},
                              {"/etc/localtime", false},
                              {"Europe//Berlin", false},
                              {"", false},
                              {"Europe/Berlin/", false},
                              {"a b", false}})
        EXPECT_EQ(valid_zone_name(c.name), c.valid) << c.name;
    // This name has a valid form but no file behind it, so loading fails at a later step than the
    // name check and must still leave the rule at UTC.
    EXPECT_FALSE(load_zone_rule("Nowhere/Atlantis", *rule));
    EXPECT_STREQ(rule->chars, "UTC");
}

TEST(HostTime, FileTimeIsInHundredNanosecondUnits) {
    // 19.2 MHz: 19,200,000 ticks are one second, 10^7 units of 100 ns.
    EXPECT_EQ(deterministic_filetime(1'920'000'000, 1'920'000'000), kDeterministicFiletimeBase);
    EXPECT_EQ(deterministic_filetime(1'920'000'000 + 19'200'000, 1'920'000'000),
              kDeterministicFiletimeBase + 10'000'000);
    // 192 ticks at 19.2 MHz are 10 microseconds, which is 100 units of 100 ns.
    EXPECT_EQ(deterministic_filetime(192, 0), kDeterministicFiletimeBase + 100);
    // A tick before the start gives the base itself; an unsigned 5 - 10 would otherwise wrap to a
    // huge time.
    EXPECT_EQ(deterministic_filetime(5, 10), kDeterministicFiletimeBase);
    // The largest tick count times 10,000,000 does not fit in 64 bits, so multiplying before
    // dividing would wrap.
    EXPECT_EQ(deterministic_filetime(UINT64_MAX, 0) > kDeterministicFiletimeBase, true); // no overflow wrap

    const auto unix_units =
        std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>>(
            std::chrono::system_clock::now().time_since_epoch())
            .count();
    // Taking off the epoch constant turns file time into units since 1970. The difference is
    // signed because either clock may have been read slightly ahead.
    const int64_t drift = int64_t(system_filetime() - kFiletimeUnixEpoch) - unix_units;
    EXPECT_LT(std::llabs(drift), 10'000'000); // within a second
    EXPECT_LT(std::llabs(int64_t(host_filetime() - system_filetime())), 10'000'000);
}

TEST(HostRandom, SplitMixStreamAndSystemSource) {
    // SplitMix64 from state 0 first gives 0xE220A8397B1DCDAF, then 0x6E789E6AA1B965F4; draw n
    // mixes seed + (n + 2) × gamma, so the seed −gamma reproduces that stream.
    const uint64_t gamma = 0x9E3779B97F4A7C15ull;
    EXPECT_EQ(splitmix_draw(0 - gamma, 0), 0xE220A8397B1DCDAFull);
    EXPECT_EQ(splitmix_draw(0 - gamma, 1), 0x6E789E6AA1B965F4ull);

    std::atomic<uint64_t> draws{0};
    uint8_t bytes[12];
    splitmix_bytes(0 - gamma, draws, bytes, sizeof bytes);
    // Twelve bytes take two draws of eight. The first is used whole, low byte first (AF CD … E2),
    // the second gives only its low four bytes (F4 65 B9 A1), and its other half is dropped.
    EXPECT_EQ(draws.load(), 2u);
    const uint8_t expected[12] = {0xAF, 0xCD, 0x1D, 0x7B, 0x39, 0xA8, 0x20, 0xE2, 0xF4, 0x65, 0xB9, 0xA1};
    EXPECT_EQ(std::memcmp(bytes, expected, 12), 0);

    // Both arrays start as zeros, so a source that writes nothing leaves them equal and fails the
    // comparison.
    uint8_t a[64] = {}, b[64] = {};
    host_random_bytes(a, sizeof a);
    host_random_bytes(b, sizeof b);
    EXPECT_NE(std::memcmp(a, b, 64), 0);
}

namespace {

std::vector<uint8_t> bytes_of_value(int64_t v) {
    std::vector<uint8_t> out(8);
    std::memcpy(out.data(), &v, 8);
    return out;
}

// The caller must make sure that eight bytes follow the position; there is no range check. Copying
// avoids reading a 64-bit value from an unaligned address.
int64_t s64_at(const std::vector<uint8_t>& data, size_t at) {
    int64_t v = 0;
    std::memcpy(&v, data.data() + at, 8);
    return v;
}

// A sub-service the reply returned as a new session handle.
uint32_t returned_session(const ipctest::Reply& r) {
    return r.message.move_handles.empty() ? 0 : r.message.move_handles[0];
}

} // namespace

TEST(TimePorts, ClocksTimeZonesAndSharedMemory) {
    // The zone is set before the port is opened, and the zone name, the calendar answers and the
    // conversion back all depend on it.
    zelk::set_setting("time", "zone", "Asia/Kolkata");
    zelk::ipc::register_service("time:u", [] { return make_static("time:u", 0); });
    ipctest::Client client;
    const uint32_t time = client.connect("time:u");
    ASSERT_NE(time, 0u);

    ipctest::Reply clock = client.call(time, 0);
    ASSERT_EQ(clock.result, 0u);
    const uint32_t user_clock = returned_session(clock);
    ipctest::Reply now = client.call(user_clock, 0);
    ASSERT_EQ(now.result, 0u);
    // The host's clock is read after the reply, so the two may straddle a second; the check allows
    // a difference of 2.
    const int64_t host =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    EXPECT_LE(std::llabs(s64_at(now.data, 0) - host), 2);

    const uint32_t tz = returned_session(client.call(time, 3));
    ipctest::Reply name = client.call(tz, 0);
    ASSERT_EQ(name.result, 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(name.data.data()), "Asia/Kolkata");
    // 2024-01-01 00:00:00 UTC is 05:30 in Kolkata, a Monday.
    ipctest::Reply cal = client.call(tz, 101, bytes_of_value(1704067200));
    ASSERT_EQ(cal.result, 0u);
    CalendarTime c;
    CalendarAdditionalInfo info;
    // The reply packs both structures together: the calendar in the first 8 bytes and the
    // additional info in the 24 after it.
    std::memcpy(&c, cal.data.data(), 8);
    std::memcpy(&info, cal.data.data() + 8, 24);
    EXPECT_EQ(c.year, 2024);
    EXPECT_EQ(c.hour, 5);
    EXPECT_EQ(c.minute, 30);
    // Monday is 1, so the week counts from Sunday as 0. The offset below is 5 × 3600 + 30 × 60 =
    // 19800 seconds.
    EXPECT_EQ(info.day_of_week, 1u);
    EXPECT_EQ(info.utc_offset, 19800);
    EXPECT_STREQ(std::string(info.abbreviation, 3).c_str(), "IST");

    // Back to POSIX time with the device's rule.
    ipctest::Extras e;
    const uint64_t out = ipctest::guest_alloc(0x1000);
    // Sixteen bytes hold two 64-bit times, as a local time can occur twice when clocks go back.
    // The reply counts the matches, here one, and the time itself lands in the buffer.
    e.b.push_back(zelk::ipc::BufferDescriptor{out, 16, 0});
    std::vector<uint8_t> calendar(8);
    std::memcpy(calendar.data(), &c, 8);
    ipctest::Reply posix = client.call(tz, 202, calendar, e);
    ASSERT_EQ(posix.result, 0u);
    EXPECT_EQ(posix.data[0], 1u);
    EXPECT_EQ(*reinterpret_cast<int64_t*>(out), 1704067200);

    // A rule loads by name into the guest's buffer; names that leave the zone folder do not.
    std::vector<uint8_t> location(0x24, 0);
    // The name has 15 letters and no terminator is copied; the zero that ends it comes from the
    // cleared 0x24 bytes.
    std::memcpy(location.data(), "Pacific/Chatham", 15);
    const uint64_t rule_buffer = ipctest::guest_alloc(0x4000);
    ipctest::Extras rule_out;
    rule_out.b.push_back(zelk::ipc::BufferDescriptor{rule_buffer, 0x4000, 0});
    ASSERT_EQ(client.call(tz, 4, location, rule_out).result, 0u);
    // More than 100 transitions show that the zone's real history arrived, since a refused load
    // leaves a UTC rule with none.
    EXPECT_GT(reinterpret_cast<const TimeZoneRule*>(rule_buffer)->transition_count, 100);
    std::memset(location.data(), 0, location.size());
    std::memcpy(location.data(), "../../etc/passwd", 16);
    EXPECT_EQ(client.call(tz, 4, location, rule_out).result, 0x7BA74u);
    // Command 1 refuses the bad name with the same code as command 4 does.
    EXPECT_EQ(client.call(tz, 1, location).result, 0x7BA74u);

    ipctest::Reply shm = client.call(time, 20);
    ASSERT_EQ(shm.result, 0u);
    ASSERT_EQ(shm.message.copy_handles.size(), 1u);
    auto memory = zelk::mem::lookup_shared_memory(shm.message.copy_handles[0]);
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory->size, 4096u);
    // The local clock's context is read out of the shared page itself, so this checks what a game
    // sees there without a call to the service.
    const ClockContext local = read_clock_context(reinterpret_cast<uint8_t*>(memory->address),
                                                  kLocalContextCounter, kLocalContextSlots);
    EXPECT_EQ(std::memcmp(local.source_id, "zelk-steady-clk1", 16), 0);
    // The steady clock's time point plus the offset gives the current time in seconds since 1970,
    // within 2 seconds of the host's time read earlier in this test.
    EXPECT_LE(std::llabs(local.offset + local.time_point - host), 2);
}
