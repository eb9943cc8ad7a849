#pragma once
// The console's time-zone rule record (0x4000 bytes, laid out like the IANA tz library's state)
// and the conversions the time family answers with it. Pure code: rules arrive from guest
// buffers, so every count and index is bounded before use.
#include <cstddef>
#include <cstdint>

namespace zelk::services {

constexpr int kRuleMaxTransitions = 1000;
constexpr int kRuleMaxTypes = 128;
constexpr int kRuleMaxChars = 512;
constexpr int64_t kSecondsPer400Years = 12622780800; // 146097 days
constexpr int64_t kSecondsPerAverageYear = 31556952;

struct TimeZoneType {
    int32_t utc_offset; // seconds east of UTC
    uint8_t is_dst;
    uint8_t pad0[3];
    int32_t abbreviation_index; // into TimeZoneRule::chars
    uint8_t is_standard;
    uint8_t is_ut;
    uint8_t pad1[2];
};
static_assert(sizeof(TimeZoneType) == 16);

struct TimeZoneRule {
    int32_t transition_count;
    int32_t type_count;
    int32_t char_count;
    uint8_t go_back;  // times before the first transition repeat every 400 years
    uint8_t go_ahead; // times after the last transition repeat every 400 years
    uint8_t pad[2];
    int64_t transitions[kRuleMaxTransitions]; // POSIX times, ascending
    uint8_t transition_types[kRuleMaxTransitions];
    TimeZoneType types[kRuleMaxTypes];
    char chars[kRuleMaxChars];
    int32_t default_type; // in force before the first transition
    uint8_t reserved[0x4000 - 11580];
};
static_assert(sizeof(TimeZoneRule) == 0x4000);
static_assert(offsetof(TimeZoneRule, transitions) == 16);
static_assert(offsetof(TimeZoneRule, transition_types) == 8016);
static_assert(offsetof(TimeZoneRule, types) == 9016);
static_assert(offsetof(TimeZoneRule, chars) == 11064);
static_assert(offsetof(TimeZoneRule, default_type) == 11576);

struct CalendarTime {
    int16_t year;
    int8_t month; // 1-12
    int8_t day;   // 1-31
    int8_t hour;
    int8_t minute;
    int8_t second;
    int8_t pad;
};
static_assert(sizeof(CalendarTime) == 8);

struct CalendarAdditionalInfo {
    uint32_t day_of_week; // 0 = Sunday
    uint32_t day_of_year; // from 0
    char abbreviation[8]; // not terminated when all 8 are used
    uint32_t is_dst;
    int32_t utc_offset; // seconds
};
static_assert(sizeof(CalendarAdditionalInfo) == 24);

struct CivilDate {
    int64_t year;
    unsigned month; // 1-12
    unsigned day;   // 1-31
};

// The proleptic Gregorian date of a day counted from 1970-01-01 (by 400-year eras).
CivilDate civil_from_days(int64_t days);
// The inverse: days from 1970-01-01 to the given date.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);

// Transition count 0, one type (UTC, offset 0), characters "UTC", every other byte 0.
void reset_rule_to_utc(TimeZoneRule& rule);

// The type index in force at a POSIX time: the default type before the first transition (or
// without transitions), else the type of the last transition not after the time.
int rule_type_at(const TimeZoneRule& rule, int64_t time);

// The local calendar time of a POSIX time. Times beyond the transitions of a rule that repeats
// (go-back / go-ahead) are shifted by whole 400-year cycles. False when the year leaves 16 bits
// or the rule names a type or count outside the record.
bool rule_to_calendar(const TimeZoneRule& rule, int64_t time, CalendarTime& out, CalendarAdditionalInfo& info,
                      int depth = 0);

} // namespace zelk::services
