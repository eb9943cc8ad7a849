// Time-zone rule conversions: the date algorithm, the UTC rule, guarded reads of hostile rule
// records, and 10,000 times in real zones (rules converted from the system's TZif files) against
// Python's zoneinfo, far past and far future included (the 400-year shift).
#include "services/time/time_zone_rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

using namespace zelk::services;

namespace {

// Gives each test a valid one-type rule to start from, so that an edit made afterwards is the only
// thing unusual about the record.
std::unique_ptr<TimeZoneRule> utc_rule() {
    auto rule = std::make_unique<TimeZoneRule>();
    reset_rule_to_utc(*rule);
    return rule;
}

// Reads a rule file straight into the struct. A missing file leaves gcount at 0 and a short one
// leaves it below the struct's size; both answer null, which the caller must check.
std::unique_ptr<TimeZoneRule> load_rule(const std::string& zone) {
    std::string name = zone;
    // A zone name may hold slashes but the fixtures lie in one flat directory: "Europe/Paris" is
    // looked up as "Europe_Paris.rule".
    for (char& c : name)
        if (c == '/') c = '_';
    std::ifstream in(std::string(TZ_FIXTURES) + "/" + name + ".rule", std::ios::binary);
    auto rule = std::make_unique<TimeZoneRule>();
    // The bytes are taken as they lie, with no parsing, so a fixture must match the struct's
    // layout and byte order; changing TimeZoneRule means making the fixtures again.
    in.read(reinterpret_cast<char*>(rule.get()), sizeof(TimeZoneRule));
    return in.gcount() == sizeof(TimeZoneRule) ? std::move(rule) : nullptr;
}

} // namespace

TEST(TimeZoneRules, CivilFromDays) {
    struct Case {
        int64_t days;
        int64_t year;
        unsigned month, day;
    };
    // The cases sit where the calendar is irregular: 2000 has a 29 February and 1900 has none,
    // year 0 counts as a leap year, and 146097 days are exactly 400 years, so -146097 gives 1970 -
    // 400 = 1570 and a hundred times as many days gives 41970.
    const Case cases[] = {
        {0, 1970, 1, 1},     {-1, 1969, 12, 31},      {59, 1970, 3, 1},      {11016, 2000, 2, 29},
        {11017, 2000, 3, 1}, {-25509, 1900, 2, 28},   {-25508, 1900, 3, 1},  {-719468, 0, 3, 1},
        {-719469, 0, 2, 29}, {2932896, 9999, 12, 31}, {-146097, 1570, 1, 1}, {146097 * 100, 41970, 1, 1},
    };
    for (const auto& c : cases) {
        const CivilDate d = civil_from_days(c.days);
        EXPECT_EQ(d.year, c.year) << c.days;
        EXPECT_EQ(d.month, c.month) << c.days;
        EXPECT_EQ(d.day, c.day) << c.days;
        // The inverse must lead back to the same day number, negative days included.
        EXPECT_EQ(days_from_civil(c.year, c.month, c.day), c.days);
    }
    // Consecutive days over two eras advance the date by exactly one day.
    CivilDate prev = civil_from_days(-146097);
    // The walk covers 2 * 146097 days, one full 400-year cycle on each side of the epoch, so each
    // kind of century year is crossed both before and after 1970.
    for (int64_t day = -146096; day <= 146097; ++day) {
        const CivilDate d = civil_from_days(day);
        const bool next_day = d.year == prev.year && d.month == prev.month && d.day == prev.day + 1;
        const bool next_month = d.year == prev.year && d.month == prev.month + 1 && d.day == 1;
        const bool next_year = d.year == prev.year + 1 && d.month == 1 && d.day == 1 && prev.month == 12;
        ASSERT_TRUE(next_day || next_month || next_year) << day;
        prev = d;
    }
}

TEST(TimeZoneRules, UtcRuleAtTheEpoch) {
    auto rule = utc_rule();
    EXPECT_EQ(rule->type_count, 1);
    // The three letters of "UTC" and their NUL.
    EXPECT_EQ(rule->char_count, 4);
    CalendarTime t;
    CalendarAdditionalInfo info;
    ASSERT_TRUE(rule_to_calendar(*rule, 0, t, info));
    EXPECT_EQ(t.year, 1970);
    EXPECT_EQ(t.month, 1);
    EXPECT_EQ(t.day, 1);
    EXPECT_EQ(t.hour + t.minute + t.second, 0);
    // Weekdays count from Sunday as 0, and 1 January 1970 was a Thursday. The day of the year
    // counts from 0 too.
    EXPECT_EQ(info.day_of_week, 4u);
    EXPECT_EQ(info.day_of_year, 0u);
    EXPECT_STREQ(std::string(info.abbreviation, 8).c_str(), "UTC");
    EXPECT_EQ(info.is_dst, 0u);
    EXPECT_EQ(info.utc_offset, 0);

    // One second before the epoch must round down to the previous day, not towards zero:
    // 1969-12-31 23:59:59, a Wednesday, the last day (364) of a 365-day year.
    ASSERT_TRUE(rule_to_calendar(*rule, -1, t, info));
    EXPECT_EQ(t.year, 1969);
    EXPECT_EQ(t.second, 59);
    EXPECT_EQ(info.day_of_week, 3u);
    EXPECT_EQ(info.day_of_year, 364u);
}

TEST(TimeZoneRules, YearOutsideSixteenBits) {
    auto rule = utc_rule();
    CalendarTime t;
    CalendarAdditionalInfo info;
    // The last second whose year still fits a signed 16-bit field; one second more is year 32768
    // and must be refused, not wrapped to a negative year.
    const int64_t year_32767_end = days_from_civil(32768, 1, 1) * 86400 - 1;
    ASSERT_TRUE(rule_to_calendar(*rule, year_32767_end, t, info));
    EXPECT_EQ(t.year, 32767);
    EXPECT_FALSE(rule_to_calendar(*rule, year_32767_end + 1, t, info));
    EXPECT_FALSE(rule_to_calendar(*rule, INT64_MAX, t, info));
    EXPECT_FALSE(rule_to_calendar(*rule, INT64_MIN, t, info));
}

TEST(TimeZoneRules, ShiftByWholeCycles) {
    // Two transitions exactly 400 years apart with the same type: the rule repeats both ways.
    auto rule = utc_rule();
    rule->type_count = 2;
    rule->types[1] = {3600, 1, {}, 0, 0, 0, {}};
    rule->transition_count = 2;
    rule->transitions[0] = 0;
    rule->transitions[1] = kSecondsPer400Years;
    rule->transition_types[0] = 1;
    rule->transition_types[1] = 1;
    // With both flags set, times before the first transition and after the last one are moved by
    // whole 400-year cycles into the covered span.
    rule->go_back = rule->go_ahead = 1;
    CalendarTime t;
    CalendarAdditionalInfo info;
    // Three cycles and a day after the epoch is 1970 + 1200 = 3170, 2 January 00:00 UTC, which the
    // 3600 s offset turns into 01:00.
    ASSERT_TRUE(rule_to_calendar(*rule, kSecondsPer400Years * 3 + 86400, t, info));
    EXPECT_EQ(t.year, 3170);
    EXPECT_EQ(t.day, 2);
    EXPECT_EQ(t.hour, 1);
    EXPECT_EQ(info.utc_offset, 3600);
    ASSERT_TRUE(rule_to_calendar(*rule, -kSecondsPer400Years * 2 - 1, t, info));
    EXPECT_EQ(t.year, 1170); // 1170-01-01 00:59:59 local
    EXPECT_EQ(t.month, 1);
    EXPECT_EQ(t.minute, 59);
    EXPECT_EQ(info.utc_offset, 3600);
    EXPECT_FALSE(rule_to_calendar(*rule, INT64_MAX, t, info)); // beyond 16-bit years after the shift
    EXPECT_FALSE(rule_to_calendar(*rule, kSecondsPer400Years + 1, t, info, 2)); // depth exhausted
}

// Each case damages one part of a valid rule and converts time 0. Where ok is true the bad value
// must be tolerated, where it is false the conversion must answer false.
TEST(TimeZoneRules, HostileRulesAreBounded) {
    CalendarTime t;
    CalendarAdditionalInfo info;
    struct Case {
        const char* name;
        void (*edit)(TimeZoneRule&);
        bool ok;
    };
    const Case cases[] = {
        {"transition count beyond the record",
         [](TimeZoneRule& r) {
             r.transition_count = 0x7FFFFFFF;
             r.transitions[999] = -1;
         },
         true},
        {"negative transition count", [](TimeZoneRule& r) { r.transition_count = -5; }, true},
        {"type index beyond the types",
         [](TimeZoneRule& r) {
             r.transition_count = 1;
             r.transition_types[0] = 200;
         },
         false},
        {"type index beyond the type count",
         [](TimeZoneRule& r) {
             // Index 1 is inside the types array, but the UTC rule has only one type, so the check
             // has to use the count and not just the array's size.
             r.transition_count = 1;
             r.transition_types[0] = 1;
         },
         false},
        {"default type out of range", [](TimeZoneRule& r) { r.default_type = -1; }, false},
        {"abbreviation at the end of the characters",
         [](TimeZoneRule& r) {
             // Only two characters remain after index 510 and no NUL follows them, so a copy that
             // looks for a terminator would leave the array.
             r.types[0].abbreviation_index = 510;
             std::memset(r.chars, 'x', 512);
         },
         true},
        {"abbreviation index beyond the characters",
         [](TimeZoneRule& r) { r.types[0].abbreviation_index = 0x10000; }, true},
        {"shift from a transition near the end of time",
         [](TimeZoneRule& r) {
             // Time 0 lies before this only transition, so go_back calls for a shift across nearly
             // the whole 64-bit range, where careless arithmetic would overflow.
             r.transition_count = 1;
             r.transitions[0] = INT64_MAX - 10;
             r.go_back = 1;
         },
         false},
    };
    for (const auto& c : cases) {
        auto rule = utc_rule();
        c.edit(*rule);
        EXPECT_EQ(rule_to_calendar(*rule, 0, t, info), c.ok) << c.name;
    }
    auto rule = utc_rule();
    rule->types[0].abbreviation_index = 510;
    std::memset(rule->chars, 'x', 512);
    ASSERT_TRUE(rule_to_calendar(*rule, 0, t, info));
    EXPECT_EQ(std::string(info.abbreviation, 2), "xx");
    // The copy stops after the two remaining characters and is still terminated.
    EXPECT_EQ(info.abbreviation[2], 0);
}

TEST(TimeZoneRules, MatchesZoneinfo) {
    std::ifstream in(std::string(TZ_FIXTURES) + "/reference.tsv");
    ASSERT_TRUE(in) << "reference times missing";
    std::map<std::string, std::unique_ptr<TimeZoneRule>> rules;
    std::string line;
    int compared = 0, shifted = 0, failures = 0;
    // Stops after 20 mismatches so that one broken rule does not flood the log; the count check at
    // the end then fails too if lines were left unread.
    while (std::getline(in, line) && failures < 20) {
        std::istringstream f(line);
        std::string zone, abbr;
        int64_t time, year;
        int month, day, hour, minute, second, wday, yday, dst, offset;
        f >> zone >> time >> year >> month >> day >> hour >> minute >> second >> wday >> yday >> dst >>
            offset >> abbr;
        // The first lookup of a zone creates a null entry, which is filled through the reference,
        // so each rule file is loaded once however many lines use it.
        auto& rule = rules[zone];
        if (!rule) rule = load_rule(zone);
        ASSERT_TRUE(rule) << "no rule for " << zone;
        const int n = rule->transition_count;
        // Counts times past the last transition of a rule that repeats forwards. The n > 0 test
        // must come first, as it guards the index n - 1.
        shifted += n > 0 && rule->go_ahead && time > rule->transitions[n - 1];
        CalendarTime t;
        CalendarAdditionalInfo info;
        const bool ok = rule_to_calendar(*rule, time, t, info);
        ++compared;
        const auto got = std::to_string(t.year) + "-" + std::to_string(t.month) + "-" +
                         std::to_string(t.day) + " " + std::to_string(t.hour) + ":" +
                         std::to_string(t.minute) + ":" + std::to_string(t.second) + " w" +
                         std::to_string(info.day_of_week) + " y" + std::to_string(info.day_of_year) + " d" +
                         std::to_string(info.is_dst) + " o" + std::to_string(info.utc_offset) + " " +
                         std::string(info.abbreviation, strnlen(info.abbreviation, 8));
        // Built in the same format as got, so one string comparison covers all the fields; the
        // abbreviation is cut to the eight bytes the info record is read for.
        const auto want = std::to_string(year) + "-" + std::to_string(month) + "-" + std::to_string(day) +
                          " " + std::to_string(hour) + ":" + std::to_string(minute) + ":" +
                          std::to_string(second) + " w" + std::to_string(wday) + " y" + std::to_string(yday) +
                          " d" + std::to_string(dst) + " o" + std::to_string(offset) + " " +
                          abbr.substr(0, 8);
        if (!ok || got != want) {
            ++failures;
            ADD_FAILURE() << zone << " at " << time << ": got " << (ok ? got : "failure") << ", want "
                          << want;
        }
    }
    // An exact count makes a truncated reference file fail instead of passing on fewer times.
    EXPECT_EQ(compared, 10000);
    EXPECT_GT(shifted, 1000); // the far-future times go through the 400-year shift
}
