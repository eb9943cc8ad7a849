#include "services/time/tzif_rule.h"
#include "core/byte_order.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

namespace zelk::services {
namespace {

constexpr int64_t kDay = 86400;

struct ZoneType {
    int32_t utc_offset = 0;
    uint8_t is_dst = 0;
    std::string abbreviation;
    uint8_t is_standard = 0;
    uint8_t is_ut = 0;
    auto key() const { return std::tie(utc_offset, is_dst, abbreviation, is_standard, is_ut); }
    bool same_local(const ZoneType& o) const {
        return utc_offset == o.utc_offset && is_dst == o.is_dst && abbreviation == o.abbreviation;
    }
};

struct Transition {
    int64_t time;
    ZoneType type;
};

class Reader {
  public:
    Reader(const uint8_t* d, size_t n) : data(d), size(n) {}
    bool has(size_t at, size_t n) const { return at <= size && size - at >= n; }
    const uint8_t* data;
    size_t size;
};

// --- POSIX TZ strings ---

bool parse_number(const std::string& s, size_t& i, int& value) {
    size_t start = i;
    value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 4)
        value = value * 10 + (s[i++] - '0');
    return i > start;
}

// [+-]hh[:mm[:ss]] in seconds.
bool parse_offset(const std::string& s, size_t& i, int32_t& seconds) {
    int sign = 1;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) sign = s[i++] == '-' ? -1 : 1;
    int h = 0, m = 0, sec = 0;
    if (!parse_number(s, i, h)) return false;
    if (i < s.size() && s[i] == ':') {
        ++i;
        if (!parse_number(s, i, m)) return false;
        if (i < s.size() && s[i] == ':') {
            ++i;
            if (!parse_number(s, i, sec)) return false;
        }
    }
    seconds = sign * (h * 3600 + m * 60 + sec);
    return true;
}

bool parse_name(const std::string& s, size_t& i, std::string& name) {
    if (i < s.size() && s[i] == '<') {
        size_t end = s.find('>', i);
        if (end == std::string::npos) return false;
        name = s.substr(i + 1, end - i - 1);
        i = end + 1;
        return true;
    }
    size_t start = i;
    while (i < s.size() && ((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z')))
        ++i;
    name = s.substr(start, i - start);
    return !name.empty();
}

struct PosixRule {
    ZoneType standard;
    std::optional<ZoneType> daylight;
    std::string start = "M3.2.0", end = "M11.1.0";
};

bool parse_tz(const std::string& s, PosixRule& rule) {
    size_t i = 0;
    int32_t offset = 0;
    if (!parse_name(s, i, rule.standard.abbreviation) || !parse_offset(s, i, offset)) return false;
    rule.standard.utc_offset = -offset;
    if (i == s.size()) return true;
    ZoneType dst;
    dst.is_dst = 1;
    if (!parse_name(s, i, dst.abbreviation)) return false;
    dst.utc_offset = rule.standard.utc_offset + 3600;
    if (i < s.size() && s[i] != ',') {
        if (!parse_offset(s, i, offset)) return false;
        dst.utc_offset = -offset;
    }
    if (i < s.size()) {
        if (s[i] != ',') return false;
        size_t comma = s.find(',', i + 1);
        if (comma == std::string::npos) return false;
        rule.start = s.substr(i + 1, comma - i - 1);
        rule.end = s.substr(comma + 1);
        if (rule.start.empty() || rule.end.empty() || rule.end.find(',') != std::string::npos) return false;
    }
    rule.daylight = dst;
    return true;
}

bool is_leap(int64_t y) {
    return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

int64_t floor_mod(int64_t a, int64_t b) {
    return ((a % b) + b) % b;
}

// Local wall-clock seconds since 1970-01-01 of a rule date ("Jn", "n" or "Mm.w.d", "/time").
bool rule_local_seconds(const std::string& rule, int64_t year, int64_t& out) {
    size_t slash = rule.find('/');
    std::string date = rule.substr(0, slash);
    int32_t seconds = 7200;
    if (slash != std::string::npos) {
        size_t i = slash + 1;
        if (!parse_offset(rule, i, seconds) || i != rule.size()) return false;
    }
    const int64_t jan1 = days_from_civil(year, 1, 1);
    int64_t day = 0;
    size_t i = 0;
    int n = 0;
    if (!date.empty() && date[0] == 'J') {
        i = 1;
        if (!parse_number(date, i, n) || i != date.size() || n < 1 || n > 365) return false;
        day = jan1 + n - 1 + (is_leap(year) && n >= 60 ? 1 : 0);
    } else if (!date.empty() && date[0] == 'M') {
        int month = 0, week = 0, weekday = 0;
        i = 1;
        if (!parse_number(date, i, month) || i >= date.size() || date[i++] != '.' ||
            !parse_number(date, i, week) || i >= date.size() || date[i++] != '.' ||
            !parse_number(date, i, weekday) || i != date.size())
            return false;
        if (month < 1 || month > 12 || week < 1 || week > 5 || weekday > 6) return false;
        static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        const int64_t first = days_from_civil(year, unsigned(month), 1);
        const int64_t month_days = kMonthDays[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
        day = first + floor_mod(weekday - (first + 4), 7) + 7 * (week - 1);
        while (day >= first + month_days)
            day -= 7;
    } else {
        if (!parse_number(date, i, n) || i != date.size() || n > 365) return false;
        day = jan1 + n;
    }
    out = day * kDay + seconds;
    return true;
}

int64_t year_of(int64_t time) {
    return civil_from_days(time / kDay - ((time % kDay) < 0 ? 1 : 0)).year;
}

// The rule's two changes in a year, in time order.
bool footer_transitions(const PosixRule& rule, int64_t year, Transition out[2]) {
    int64_t s = 0, e = 0;
    if (!rule_local_seconds(rule.start, year, s) || !rule_local_seconds(rule.end, year, e)) return false;
    out[0] = {s - rule.standard.utc_offset, *rule.daylight}; // the start is given in standard time
    out[1] = {e - rule.daylight->utc_offset, rule.standard}; // the end in daylight time
    if (out[1].time < out[0].time) std::swap(out[0], out[1]);
    return true;
}

bool read_file(Reader r, std::vector<Transition>& transitions, std::vector<ZoneType>& types,
               std::string& footer) {
    if (!r.has(0, 44) || std::memcmp(r.data, "TZif", 4) != 0) return false;
    const uint8_t version = r.data[4];
    auto counts = [&](size_t at, uint32_t c[6]) {
        for (int i = 0; i < 6; ++i)
            c[i] = load_be32(r.data + at + 20 + 4 * i);
    };
    uint32_t c[6]; // isut, isstd, leap, time, type, char
    counts(0, c);
    size_t pos = 44;
    size_t time_size = 4;
    if (version >= '2') {
        const uint64_t skip =
            uint64_t(c[3]) * 5 + uint64_t(c[4]) * 6 + c[5] + uint64_t(c[2]) * 8 + c[1] + c[0];
        if (!r.has(pos, skip) || !r.has(pos + skip, 44)) return false;
        pos += skip;
        counts(pos, c);
        pos += 44;
        time_size = 8;
    }
    const uint32_t isut = c[0], isstd = c[1], leaps = c[2], times = c[3], type_count = c[4], chars = c[5];
    if (leaps != 0 || type_count == 0 || type_count > 256 || times > 100000 || chars > 4096) return false;
    if (isstd > type_count || isut > type_count) return false;
    const uint64_t body = uint64_t(times) * (time_size + 1) + type_count * 6 + chars + isstd + isut;
    if (!r.has(pos, body)) return false;
    std::vector<int64_t> at(times);
    for (uint32_t i = 0; i < times; ++i)
        at[i] = time_size == 8 ? int64_t(load_be64(r.data + pos + 8 * i))
                               : int64_t(int32_t(load_be32(r.data + pos + 4 * i)));
    pos += times * time_size;
    const size_t index_at = pos;
    pos += times;
    const size_t types_at = pos;
    pos += type_count * 6;
    const char* text = reinterpret_cast<const char*>(r.data + pos);
    pos += chars;
    types.resize(type_count);
    for (uint32_t i = 0; i < type_count; ++i) {
        const size_t t = types_at + 6 * i;
        types[i].utc_offset = int32_t(load_be32(r.data + t));
        types[i].is_dst = r.data[t + 4] ? 1 : 0;
        const uint8_t a = r.data[t + 5];
        if (a >= chars) return false;
        types[i].abbreviation.assign(text + a, strnlen(text + a, chars - a));
        if (i < isstd) types[i].is_standard = r.data[pos + i];
        if (i < isut) types[i].is_ut = r.data[pos + isstd + i];
    }
    pos += isstd + isut;
    transitions.clear();
    for (uint32_t i = 0; i < times; ++i) {
        const uint8_t index = r.data[index_at + i];
        if (index >= type_count) return false;
        transitions.push_back({at[i], types[index]});
    }
    footer.clear();
    if (time_size == 8 && r.has(pos, 1) && r.data[pos] == '\n') {
        const uint8_t* begin = r.data + pos + 1;
        const uint8_t* end = static_cast<const uint8_t*>(std::memchr(begin, '\n', r.size - pos - 1));
        if (!end) return false;
        footer.assign(reinterpret_cast<const char*>(begin), size_t(end - begin));
    }
    return true;
}

bool build_rule(std::vector<Transition> trans, std::vector<ZoneType> types, const std::string& footer,
                TimeZoneRule& rule) {
    PosixRule posix;
    if (!footer.empty() && !parse_tz(footer, posix)) return false;
    if (!footer.empty() && posix.daylight) {
        // Drop the explicit tail that the footer reproduces (the "fat" form of the data).
        while (trans.size() > 1) {
            const Transition& last = trans.back();
            Transition pair[2];
            if (!footer_transitions(posix, year_of(last.time), pair)) return false;
            const bool generated = (pair[0].time == last.time && pair[0].type.same_local(last.type)) ||
                                   (pair[1].time == last.time && pair[1].type.same_local(last.type));
            if (!generated) break;
            trans.pop_back();
        }
        const bool have_last = !trans.empty();
        const int64_t last = have_last ? trans.back().time : 0;
        const int64_t first_year = have_last ? year_of(last) : 1970;
        for (int64_t year = first_year; year < first_year + 402; ++year) {
            Transition pair[2];
            if (!footer_transitions(posix, year, pair)) return false;
            std::vector<Transition> add;
            for (const Transition& t : pair)
                if (!have_last || t.time > last) add.push_back(t);
            if (trans.size() + add.size() > size_t(kRuleMaxTransitions)) break;
            trans.insert(trans.end(), add.begin(), add.end());
        }
    }
    if (trans.size() > size_t(kRuleMaxTransitions)) return false;

    // Types in first-use order after the file's own ones, equal ones merged.
    std::map<decltype(ZoneType{}.key()), int> keys;
    for (int i = int(types.size()) - 1; i >= 0; --i)
        keys[types[size_t(i)].key()] = i;
    std::vector<int> indexes;
    for (const Transition& t : trans) {
        auto found = keys.find(t.type.key());
        if (found == keys.end()) {
            types.push_back(t.type);
            found = keys.emplace(types.back().key(), int(types.size()) - 1).first;
        }
        indexes.push_back(found->second);
    }
    if (types.size() > size_t(kRuleMaxTypes)) return false;
    std::string chars;
    std::map<std::string, size_t> abbreviation_at;
    for (const ZoneType& t : types) {
        if (abbreviation_at.count(t.abbreviation)) continue;
        abbreviation_at[t.abbreviation] = chars.size();
        chars += t.abbreviation;
        chars += '\0';
    }
    if (chars.size() > size_t(kRuleMaxChars)) return false;

    const size_t n = trans.size();
    auto equivalent = [&](int a, int b) { return types[size_t(a)].key() == types[size_t(b)].key(); };
    bool go_back = false, go_ahead = false;
    for (size_t i = 1; n > 1 && i < n; ++i)
        go_back |= trans[i].time == trans[0].time + kSecondsPer400Years && equivalent(indexes[i], indexes[0]);
    for (size_t i = 0; n > 1 && i + 1 < n; ++i)
        go_ahead |= trans[i].time == trans[n - 1].time - kSecondsPer400Years &&
                    equivalent(indexes[i], indexes[n - 1]);
    int default_type = 0;
    for (size_t i = 0; i < types.size(); ++i)
        if (!types[i].is_dst) {
            default_type = int(i);
            break;
        }

    std::memset(&rule, 0, sizeof rule);
    rule.transition_count = int32_t(n);
    rule.type_count = int32_t(types.size());
    rule.char_count = int32_t(chars.size());
    rule.go_back = go_back;
    rule.go_ahead = go_ahead;
    for (size_t i = 0; i < n; ++i) {
        rule.transitions[i] = trans[i].time;
        rule.transition_types[i] = uint8_t(indexes[i]);
    }
    for (size_t i = 0; i < types.size(); ++i) {
        rule.types[i].utc_offset = types[i].utc_offset;
        rule.types[i].is_dst = types[i].is_dst;
        rule.types[i].abbreviation_index = int32_t(abbreviation_at[types[i].abbreviation]);
        rule.types[i].is_standard = types[i].is_standard;
        rule.types[i].is_ut = types[i].is_ut;
    }
    std::memcpy(rule.chars, chars.data(), chars.size());
    rule.default_type = default_type;
    return true;
}

} // namespace

bool tzif_to_rule(const uint8_t* data, size_t size, TimeZoneRule& rule) {
    std::vector<Transition> transitions;
    std::vector<ZoneType> types;
    std::string footer;
    if (data && read_file(Reader(data, size), transitions, types, footer) &&
        build_rule(std::move(transitions), std::move(types), footer, rule))
        return true;
    reset_rule_to_utc(rule);
    return false;
}

bool valid_zone_name(const std::string& zone) {
    if (zone.empty() || zone.size() > 128 || zone.front() == '/') return false;
    size_t start = 0;
    while (start <= zone.size()) {
        size_t end = zone.find('/', start);
        if (end == std::string::npos) end = zone.size();
        const std::string part = zone.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        for (char ch : part)
            if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                  ch == '_' || ch == '-' || ch == '+' || ch == '.'))
                return false;
        start = end + 1;
    }
    return true;
}

bool load_zone_rule(const std::string& zone, TimeZoneRule& rule, const std::string& folder) {
    reset_rule_to_utc(rule);
    if (!valid_zone_name(zone)) return false;
    std::ifstream in((folder.empty() ? std::string("/usr/share/zoneinfo") : folder) + "/" + zone,
                     std::ios::binary);
    if (!in) return false;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() > (1u << 20)) return false;
    return tzif_to_rule(bytes.data(), bytes.size(), rule);
}

} // namespace zelk::services
