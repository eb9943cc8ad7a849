/*
 * Converts between POSIX times and calendar dates under a time zone rule. rule_to_calendar() finds
 * the type in force through rule_type_at(), adds its offset and splits the result into date and
 * time with civil_from_days(). Times outside the transitions may first be moved by whole 400-year
 * cycles. A rule can hold any bytes, so counts and indexes taken from it are limited before they
 * are used on arrays.
 */
#include "services/time/time_zone_rules.h"

#include <algorithm>
#include <cstring>

namespace zelk::services {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int kMaxShiftDepth = 2;

// Rounds down, where plain division rounds towards zero: -1 by 86400 gives -1, so a second before
// 1970 falls on the previous day.
int64_t floor_div(int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

int transition_count(const TimeZoneRule& rule) {
    return std::clamp(rule.transition_count, 0, kRuleMaxTransitions);
}

bool valid_type(const TimeZoneRule& rule, int type) {
    return type >= 0 && type < kRuleMaxTypes && type < rule.type_count;
}

} // namespace

CivilDate civil_from_days(int64_t days) {
    // Years are counted from March, which puts the leap day at the end. Day 0 gives era 4, doe
    // 135080, yoe 369, doy 306 and mp 10, which is 1 January; the last line adds 1 for January and
    // February, so the year is 1970.
    const int64_t z = days + 719468; // days from 0000-03-01
    const int64_t era = floor_div(z, 146097);
    const int64_t doe = z - era * 146097;                                      // [0, 146096]
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365; // [0, 399]
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);               // [0, 365], from March
    const int64_t mp = (5 * doy + 2) / 153;                                    // [0, 11]
    const unsigned day = unsigned(doy - (153 * mp + 2) / 5 + 1);
    const unsigned month = unsigned(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (month <= 2), month, day};
}

int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
    // January and February belong to the previous March-based year. The month must be 1 to 12, but
    // a day past the month's end carries over: 30 February 1970 gives the day number of 2 March.
    year -= month <= 2;
    const int64_t era = floor_div(year, 400);
    const int64_t yoe = year - era * 400;
    const int64_t mp = month > 2 ? month - 3 : month + 9;
    const int64_t doy = (153 * mp + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void reset_rule_to_utc(TimeZoneRule& rule) {
    // Zeroing also leaves no transitions, no shifting beyond them, and type 0 as the default with
    // offset 0.
    std::memset(&rule, 0, sizeof rule);
    rule.type_count = 1;
    // Counts the terminating zero of "UTC" too.
    rule.char_count = 4;
    std::memcpy(rule.chars, "UTC", 4);
}

int rule_type_at(const TimeZoneRule& rule, int64_t time) {
    const int n = transition_count(rule);
    if (n == 0 || time < rule.transitions[0]) return rule.default_type;
    // The last transition not after the time.
    const int64_t* end = rule.transitions + n;
    // With transitions 100 and 200, time 199 uses entry 0 and time 200 entry 1. The check above
    // ensures that the first transition is not after the time, so the index does not drop below 0.
    // The type returned may still be out of range; rule_to_calendar() checks it.
    const int64_t* after = std::upper_bound(rule.transitions, end, time);
    return rule.transition_types[(after - rule.transitions) - 1];
}

bool rule_to_calendar(const TimeZoneRule& rule, int64_t time, CalendarTime& out, CalendarAdditionalInfo& info,
                      int depth) {
    const int n = transition_count(rule);
    const bool before = n > 0 && rule.go_back && time < rule.transitions[0];
    const bool after = n > 0 && rule.go_ahead && time > rule.transitions[n - 1];
    if (before || after) {
        // With both flags set and transitions spanning less than 400 years, a shift can land
        // beyond the opposite end and shift back again. The limit ends that recursion.
        if (depth >= kMaxShiftDepth) return false;
        // Distances are taken in unsigned arithmetic: a time near the ends of the range would
        // overflow a signed difference.
        const uint64_t distance = before ? uint64_t(rule.transitions[0]) - uint64_t(time)
                                         : uint64_t(time) - uint64_t(rule.transitions[n - 1]);
        // Rounds up to whole cycles: a distance of 1 second or of exactly one cycle gives 1, one
        // second more gives 2. The distance is at least 1 here, so the subtraction cannot wrap.
        const uint64_t cycles = (distance - 1) / uint64_t(kSecondsPer400Years) + 1;
        // More than 164 cycles moves any year that fits 16 bits out of the range.
        if (cycles > 164) return false;
        const int64_t shift = int64_t(cycles) * kSecondsPer400Years;
        const int64_t years = int64_t(cycles) * 400;
        int64_t shifted;
        if (before ? __builtin_add_overflow(time, shift, &shifted)
                   : __builtin_sub_overflow(time, shift, &shifted))
            return false;
        if (!rule_to_calendar(rule, shifted, out, info, depth + 1)) return false;
        // Undoes the shift in the year alone. The Gregorian calendar repeats every 400 years, or
        // 146097 days, which is a whole number of weeks, so month, day and weekday already fit.
        const int64_t year = int64_t(out.year) + (before ? -years : years);
        // The recursive call has filled the outputs by now, so a caller must not use them when the
        // result is false.
        if (year < INT16_MIN || year > INT16_MAX) return false;
        out.year = int16_t(year);
        return true;
    }

    const int type_index = rule_type_at(rule, time);
    if (!valid_type(rule, type_index)) return false;
    const TimeZoneType& type = rule.types[type_index];
    int64_t local;
    if (__builtin_add_overflow(time, int64_t(type.utc_offset), &local)) return false;
    // A local time of -1 gives day -1 and second 86399, which is 23:59:59 on 1969-12-31.
    const int64_t days = floor_div(local, kSecondsPerDay);
    const int64_t seconds = local - days * kSecondsPerDay;
    const CivilDate date = civil_from_days(days);
    if (date.year < INT16_MIN || date.year > INT16_MAX) return false;

    out = {};
    out.year = int16_t(date.year);
    out.month = int8_t(date.month);
    out.day = int8_t(date.day);
    out.hour = int8_t(seconds / 3600);
    out.minute = int8_t(seconds / 60 % 60);
    out.second = int8_t(seconds % 60);

    info = {};
    // Sunday is 0: day 0 gives 4, and day -5 gives -1 + 7 = 6, a Saturday.
    info.day_of_week = uint32_t(days + 4 - floor_div(days + 4, 7) * 7); // 1970-01-01 was a Thursday
    // Counts from 0, so 1 January is day 0.
    info.day_of_year = uint32_t(days - days_from_civil(date.year, 1, 1));
    const int32_t at = type.abbreviation_index;
    if (at >= 0 && at < kRuleMaxChars) {
        // Stops after 8 characters, at a zero or at the end of the array, because the text in the
        // rule may lack a terminator. Characters not copied stay zero.
        for (int i = 0; i < 8 && at + i < kRuleMaxChars && rule.chars[at + i]; ++i)
            info.abbreviation[i] = rule.chars[at + i];
    }
    info.is_dst = type.is_dst ? 1 : 0;
    info.utc_offset = type.utc_offset;
    return true;
}

} // namespace zelk::services
