// Every key of "controls.ini": one row per key with its reader and its written form, in writing
// order. apply_play_setting reads a key through its row; write_play_settings_text walks the
// rows. The [padmap], [console] and binding sections are lists and have their own code.
#include "core/config.h"
#include "core/title_profile.h"
#include "hid/bindings.h"
#include "hid/input_names.h"
#include "hid/play_settings_parser.h"
#include "hid/play_settings_tables.h"
#include "hid/play_tweaks.h"
#include "hid/play_value_lists.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <variant>

namespace zelk::hid {
namespace {

// Turns the text values of the controls file into PlaySettings fields and back by way of one
// table, kRows. A row's kind selects the check in read_row and the wording in write_row, its
// accessor finds the field, and keys that fit no kind bring their own functions.
// apply_play_setting hands the list sections and the tweaks to separate code before it searches
// the table, and reports an unknown key through a flag instead of a failure. The writer goes
// through kSections and picks each section's rows, so both tables fix the order of the file.
constexpr double kDegreeCount = 0.00038397243543875244; // 0.022 degrees in radians

using Ref = std::variant<bool*, double*, int32_t*, uint8_t*, uint32_t*, std::string*>;
using FieldFn = Ref (*)(PlaySettings&);
using SpecialRead = bool (*)(PlaySettings&, const std::string& key, const std::string& value,
                             std::string& error);
using SpecialWrite = std::optional<std::string> (*)(const PlaySettings&);

// A new kind needs a case in both read_row and write_row. Otherwise reading returns false without
// a message and writing gives an empty value.
enum class Kind : uint8_t {
    Bool,
    Number,
    Range,
    AutoRange,
    Int,
    IntAuto,
    RenderSize,
    Enum,
    Words,
    Text,
    Special
};
// None marks a key that is read but not written. G9 writes nine significant digits; Exact adds
// digits when nine would not read back as the same value. Plain is for values that have a single
// written form.
enum class Form : uint8_t { None, Plain, G9, Exact };

// The limits lo and hi are inclusive and stored as doubles for the integer kinds too, which is
// exact for the small limits used here. Which of the other members count depends on the kind, so
// rows are made through the helper functions below.
struct Row {
    Section section;
    const char* key;
    Kind kind;
    Form form = Form::Plain;
    FieldFn field = nullptr;
    double lo = 0, hi = 0;
    int32_t auto_value = 0,
            auto_below = 0;        // IntAuto: "auto" stores auto_value; written "auto" below auto_below
    // A separate write_list lets a key accept more words than it writes, as the upscaler mode
    // does.
    ValueList (*list)() = nullptr; // Enum: the words in message order (the read list)
    std::optional<uint8_t> (*read_word)(std::string_view) = nullptr;
    ValueList (*write_list)() = nullptr;
    const char* message = nullptr; // Words: the message up to ", got '"
    SpecialRead read = nullptr;
    SpecialWrite write = nullptr;
};

// The plus sign turns the captureless lambda into the plain function pointer that FieldFn is. The
// accessor receives the settings at each call, so one table serves every PlaySettings object.
#define FIELD(expr) +[](PlaySettings& s) -> Ref { return &s.expr; }

Row boolean(Section s, const char* k, FieldFn f) {
    return {s, k, Kind::Bool, Form::Plain, f};
}
Row number(Section s, const char* k, FieldFn f, Form form = Form::G9) {
    return {s, k, Kind::Number, form, f};
}
Row range(Section s, const char* k, FieldFn f, double lo, double hi, Form form = Form::G9) {
    return {s, k, Kind::Range, form, f, lo, hi};
}
// Zero is accepted beside the range and stands for automatic. The value is stored as 0 and also
// written as 0, not as a word.
Row auto_range(Section s, const char* k, FieldFn f, double lo, double hi) {
    return {s, k, Kind::AutoRange, Form::Exact, f, lo, hi};
}
Row whole(Section s, const char* k, FieldFn f, double lo, double hi) {
    return {s, k, Kind::Int, Form::Plain, f, lo, hi};
}
// Example: fps_limit has the range 0..1000, auto_value -1 and below 0. "auto" stores -1, -1 is
// written as "auto", and a typed "-1" is refused because it lies outside the range.
Row whole_or_auto(Section s, const char* k, FieldFn f, double lo, double hi, int32_t auto_value,
                  int32_t below) {
    return {s, k, Kind::IntAuto, Form::Plain, f, lo, hi, auto_value, below};
}
Row render_size(Section s, const char* k, FieldFn f) {
    return {s, k, Kind::RenderSize, Form::Plain, f};
}
// The reader is handed the word already in lower case, so its list must be in lower case too.
Row enumeration(Section s, const char* k, FieldFn f, ValueList (*list)(),
                std::optional<uint8_t> (*read)(std::string_view), ValueList (*write_list)()) {
    Row r{s, k, Kind::Enum, Form::Plain, f};
    r.list = list;
    r.read_word = read;
    r.write_list = write_list;
    return r;
}
// The message must end in "got '" or "got "; read_row appends the value and closes the quote if
// one was opened.
Row words(Section s, const char* k, FieldFn f, ValueList (*list)(), const char* message) {
    Row r{s, k, Kind::Words, Form::Plain, f};
    r.list = list;
    r.message = message;
    return r;
}
Row text(Section s, const char* k, FieldFn f) {
    return {s, k, Kind::Text, Form::Plain, f};
}
// A null writer gives Form::None, which makes the writer skip the row. This is how input-only keys
// such as yaw_source are declared.
Row special(Section s, const char* k, SpecialRead read, SpecialWrite write) {
    Row r{s, k, Kind::Special, write ? Form::Plain : Form::None};
    r.read = read;
    r.write = write;
    return r;
}
// Lets one field have a second key. fps_cap reads into the same field as fps_limit, but only
// fps_limit is written, so a save does not produce two lines for one value.
Row read_only(Row r) {
    r.form = Form::None;
    return r;
}

std::string g9(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}
std::string lower(const std::string& s) {
    return to_lower_ascii(s);
}

// The whole text must be a number: "1.5" passes, while "1.5x" stops before the end and fails.
// "nan", "inf" and an overflowing "1e999" fail the finite test, so range checks never see them.
std::optional<double> read_number(const std::string& v) {
    if (v.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const double d = std::strtod(v.c_str(), &end);
    if (end != v.c_str() + v.size() || !std::isfinite(d)) return std::nullopt;
    return d;
}
// Accepts one optional sign and then digits only: "+5" gives 5, while "", "-", "5.0" and " 5" give
// nothing. The digits are checked first because strtoll would skip leading spaces and ignore
// trailing text.
std::optional<int64_t> read_whole(const std::string& v) {
    size_t i = v.size() > 0 && (v[0] == '+' || v[0] == '-') ? 1 : 0;
    if (i == v.size()) return std::nullopt;
    for (size_t j = i; j < v.size(); ++j)
        if (!std::isdigit(static_cast<unsigned char>(v[j]))) return std::nullopt;
    errno = 0;
    const long long n = std::strtoll(v.c_str(), nullptr, 10);
    // Digits beyond the 64-bit range would otherwise come back silently as the largest or smallest
    // value.
    if (errno == ERANGE) return std::nullopt;
    return n;
}
std::optional<bool> read_bool(const std::string& v) {
    const std::string l = lower(v);
    if (l == "1" || l == "true" || l == "yes" || l == "on") return true;
    if (l == "0" || l == "false" || l == "no" || l == "off") return false;
    return std::nullopt;
}

// Returns false so that a reader can report and leave in one statement, or use it as the last part
// of an "or" chain.
bool fail(std::string& error, std::string message) {
    error = std::move(message);
    return false;
}
std::string number_message(const std::string& key, const std::string& v) {
    return key + " must be a number, got '" + v + "'";
}
std::string whole_message(const std::string& key, const std::string& v) {
    return key + " must be a whole number, got '" + v + "'";
}
// Three words a, b, c become "a, b or c", and a single word stands alone because the first
// position is tested first.
std::string joined_or(ValueList list) {
    std::string out;
    for (size_t i = 0; i < list.size(); ++i)
        out += (i == 0 ? "" : i + 1 == list.size() ? " or " : ", ") + std::string(list[i]);
    return out;
}

// std::get throws if the row's accessor yields another type, so a row built with the wrong helper
// fails when its key is first read or written.
template <typename T> T& at(const Row& row, PlaySettings& s) {
    return *std::get<T*>(row.field(s));
}

bool read_int_bounded(const Row& row, PlaySettings& s, const std::string& key, const std::string& v,
                      std::string& e) {
    const auto n = read_whole(v);
    if (!n) return fail(e, whole_message(key, v));
    // Compared in 64 bits before the narrowing below. Every row that comes here has limits well
    // inside int32_t, so the cast cannot lose anything.
    if (*n < row.lo || *n > row.hi)
        return fail(e, key + " must be " + std::to_string(int64_t(row.lo)) + ".." +
                           std::to_string(int64_t(row.hi)) + ", got " + v);
    at<int32_t>(row, s) = static_cast<int32_t>(*n);
    return true;
}

// Each kind checks the value completely before it stores it, so a refused value leaves the old
// setting in place. On failure the error names the key as it was passed in.
bool read_row(const Row& row, PlaySettings& s, const std::string& key, const std::string& v, std::string& e) {
    switch (row.kind) {
    case Kind::Bool: {
        const auto b = read_bool(v);
        if (!b) return fail(e, key + " must be 1/0 (or true/false, yes/no, on/off), got '" + v + "'");
        at<bool>(row, s) = *b;
        return true;
    }
    case Kind::Number:
    case Kind::Range:
    case Kind::AutoRange: {
        const auto d = read_number(v);
        if (!d) return fail(e, number_message(key, v));
        // Kind::Number leaves both limits at 0 and ignores this result, so it takes any finite
        // value.
        const bool inside = *d >= row.lo && *d <= row.hi;
        if (row.kind == Kind::Range && !inside)
            return fail(e, key + " must be " + g9(row.lo) + ".." + g9(row.hi) + ", got " + v);
        // With peak_nits (200..10000), 0 and 400 pass and 100 is refused.
        if (row.kind == Kind::AutoRange && *d != 0 && !inside)
            return fail(e, key + " must be 0 (auto) or " + g9(row.lo) + ".." + g9(row.hi) + ", got " + v);
        at<double>(row, s) = *d;
        return true;
    }
    case Kind::Int:
        return read_int_bounded(row, s, key, v, e);
    case Kind::IntAuto:
        // The word is the way to automatic where its number lies outside the range: render_scale =
        // auto stores 0, yet "0" is refused since the range starts at 25. For monitor the range
        // includes 0, so both work.
        if (lower(v) == "auto") {
            at<int32_t>(row, s) = row.auto_value;
            return true;
        }
        return read_int_bounded(row, s, key, v, e);
    case Kind::RenderSize: {
        const auto n = read_whole(v);
        if (!n) return fail(e, whole_message(key, v));
        // Zero is let through beside the range, so 0 and 1280 pass and 200 does not.
        if (*n != 0 && (*n < 320 || *n > 16384)) return fail(e, key + " must be 0 or 320..16384, got " + v);
        at<int32_t>(row, s) = static_cast<int32_t>(*n);
        return true;
    }
    case Kind::Enum: {
        const auto idx = row.read_word(lower(v));
        if (!idx) return fail(e, key + " must be " + joined_or(row.list()) + ", got '" + v + "'");
        at<uint8_t>(row, s) = *idx;
        return true;
    }
    case Kind::Words: {
        const std::string l = lower(v);
        if (!value_index(row.list(), l)) {
            const std::string m = row.message; // ends with "got '" when the value is quoted
            return fail(e, m + v + (m.back() == '\'' ? "'" : ""));
        }
        // The lower-case form is stored, so "Borderless" becomes "borderless" and matches code
        // such as window_mode_index that compares the exact text.
        at<std::string>(row, s) = l;
        return true;
    }
    case Kind::Text:
        at<std::string>(row, s) = v;
        return true;
    case Kind::Special:
        return row.read(s, key, v, e);
    }
    return false;
}

// The reverse of read_row. Numbers outside a range are not corrected here; the field is written as
// it stands.
std::string write_row(const Row& row, const PlaySettings& cs) {
    auto& s = const_cast<PlaySettings&>(cs); // the accessors give mutable pointers; nothing is changed
    switch (row.kind) {
    case Kind::Bool:
        return at<bool>(row, s) ? "1" : "0";
    case Kind::Number:
    case Kind::Range:
    case Kind::AutoRange: {
        const double d = at<double>(row, s);
        return row.form == Form::Exact ? format_setting_number_exact(d) : g9(d);
    }
    case Kind::Int:
    case Kind::RenderSize:
        return std::to_string(at<int32_t>(row, s));
    case Kind::IntAuto: {
        const int32_t n = at<int32_t>(row, s);
        // For render_scale auto_below is 1, so 0 is written as "auto" and 50 as "50".
        return n < row.auto_below ? "auto" : std::to_string(n);
    }
    case Kind::Enum: {
        const char* w = value_word(row.write_list(), at<uint8_t>(row, s));
        // A number without a word in the list is written as the list's first word, so the file
        // stays readable by the same row.
        return w ? w : row.write_list()[0];
    }
    case Kind::Words:
    case Kind::Text:
        return at<std::string>(row, s);
    case Kind::Special:
        // write_play_settings_text calls special writers itself, because here a key to be left out
        // could only become an empty value.
        return row.write ? row.write(cs).value_or("") : "";
    }
    return "";
}

// --- Keys with their own rules -----------------------------------------------------------------

bool read_scaled(double& target, const std::string& key, const std::string& v, std::string& e) {
    const auto d = read_number(v);
    if (!d) return fail(e, number_message(key, v));
    // Turns a count of 0.022-degree steps into radians: 3 becomes about 0.00115192. The result
    // lands in the same field as the plain yaw or pitch key, so whichever is applied later stays.
    target = *d * kDegreeCount;
    return true;
}

// The first four lists belong to Words rows, which store the word itself. Their order carries no
// meaning, but the messages in kRows spell the words out and must be changed along with them.
constexpr const char* kWindowModes[] = {"windowed", "borderless", "exclusive"};
constexpr const char* kQualityPresets[] = {"console", "high", "ultra", "custom"};
constexpr const char* kAstcQualities[] = {"fast", "high", "uncompressed"};
constexpr const char* kAstcBc[] = {"auto", "off", "bc1"};
// In this list and the three after it the position is the stored number. kPromptStyles and
// kHaptics must also agree with the numbers in read_style and read_haptic, or a saved choice would
// read back as another one.
constexpr const char* kCorners[] = {"top_left", "top_right", "bottom_left", "bottom_right"};
constexpr const char* kPromptStyles[] = {"console", "xbox", "playstation", "keyboard", "auto"};
constexpr const char* kLockModes[] = {"classic", "free"};
constexpr const char* kHaptics[] = {"auto", "off", "rumble", "dualsense"};
// A row holds a function that returns its list, so each array needs a small wrapper like this one.
ValueList window_modes() {
    return kWindowModes;
}
ValueList quality_presets() {
    return kQualityPresets;
}
ValueList astc_qualities() {
    return kAstcQualities;
}
ValueList astc_bcs() {
    return kAstcBc;
}

struct PresetLetter {
    char letter;
    int32_t value;
};
// The value is the letter's place in the alphabet, a = 1. The table lists the accepted letters
// because they have a gap between f and j.
constexpr PresetLetter kDlssPresets[] = {{'e', 5}, {'f', 6}, {'j', 10}, {'k', 11}, {'l', 12}, {'m', 13}};

bool read_haptic(PlaySettings& s, const std::string&, const std::string& v, std::string& e) {
    struct Word {
        const char* word;
        uint32_t value;
    };
    // Several words share a number, and only the kHaptics word is written back: "none" is saved as
    // "off" and "haptics" as "dualsense".
    static constexpr Word kWords[] = {{"auto", 0},     {"off", 1},       {"none", 1},   {"rumble", 2},
                                      {"standard", 2}, {"dualsense", 3}, {"haptics", 3}};
    for (const Word& w : kWords)
        if (v == w.word) {
            s.pad.haptic = w.value;
            return true;
        }
    return fail(e, "haptic must be auto, off, rumble or dualsense, got '" + v + "'");
}

// Stores width divided by height, with 0 for automatic. "16:9" gives about 1.778 and passes;
// "9:16" gives 0.5625 and is refused for being under 1.0; a plain "0" means the same as "auto".
bool read_aspect(PlaySettings& s, const std::string& key, const std::string& v, std::string& e) {
    double result = 0;
    if (lower(v) != "auto") {
        const size_t colon = v.find(':');
        std::optional<double> d;
        if (colon != std::string::npos) {
            const auto w = read_number(v.substr(0, colon)), h = read_number(v.substr(colon + 1));
            // Both sides must be positive, which also keeps the division away from zero. Otherwise
            // d stays empty and the general message below is used.
            if (w && h && *w > 0 && *h > 0) d = *w / *h;
        } else {
            d = read_number(v);
        }
        if (!d) return fail(e, key + " must be auto, W:H or a number, got '" + v + "'");
        result = *d;
        if (result != 0 && (result < 1.0 || result > 5.0))
            return fail(e, key + " must be 0 (auto) or 1.0..5.0, got " + v);
    }
    s.display.aspect = result;
    return true;
}

bool read_anisotropy(PlaySettings& s, const std::string& key, const std::string& v, std::string& e) {
    const auto n = read_whole(v);
    if (!n) return fail(e, whole_message(key, v));
    if (*n != 0 && *n != 2 && *n != 4 && *n != 8 && *n != 16)
        return fail(e, "anisotropy must be 0, 2, 4, 8 or 16, got " + v);
    s.display.anisotropy = static_cast<int32_t>(*n);
    return true;
}

bool read_channels(PlaySettings& s, const std::string& key, const std::string& v, std::string& e) {
    const std::string l = lower(v);
    // Compared as text because "5.1" names a speaker layout; as a number it would not lead to the
    // 6 channels stored here.
    if (l == "stereo" || l == "2")
        s.audio.channels = 2;
    else if (l == "5.1" || l == "surround" || l == "6")
        s.audio.channels = 6;
    else
        return fail(e, key + " must be 2 (stereo) or 6 (5.1 surround), got '" + v + "'");
    return true;
}

bool read_dlss_preset(PlaySettings& s, const std::string&, const std::string& v, std::string& e) {
    const std::string l = lower(v);
    // An empty value counts as the default here, so a line with nothing after the equals sign is
    // no error.
    if (l.empty() || l == "default" || l == "auto" || l == "0") {
        s.upscale.dlss_preset = 0;
        return true;
    }
    for (const PresetLetter& p : kDlssPresets)
        if (l.size() == 1 && l[0] == p.letter) {
            s.upscale.dlss_preset = p.value;
            return true;
        }
    return fail(e, "dlss_preset: default, e, f, j, k, l or m");
}

std::optional<std::string> write_dlss_preset(const PlaySettings& s) {
    for (const PresetLetter& p : kDlssPresets)
        if (s.upscale.dlss_preset == p.value) return std::string(1, p.letter);
    // Reached for 0 and for a number without a letter in the table, so the written word is one
    // read_dlss_preset accepts.
    return "default";
}

bool read_style(PlaySettings& s, const std::string&, const std::string& v, std::string& e) {
    struct Word {
        const char* word;
        uint8_t value;
    };
    static constexpr Word kWords[] = {
        {"console", 0}, {"xbox", 1},      {"playstation", 2}, {"ps", 2},  {"ps4", 2},
        {"ps5", 2},     {"dualsense", 2}, {"keyboard", 3},    {"kbm", 3}, {"keyboard_mouse", 3},
        {"mouse", 3},   {"auto", 4}};
    // Names go through normalise_name before the lookup, so the table holds only the normalised
    // spellings. The aliases are not kept: "ps5" stores 2 and is saved as "playstation".
    const std::string n = normalise_name(v);
    for (const Word& w : kWords)
        if (n == w.word) {
            s.prompts.style = w.value;
            return true;
        }
    return fail(e, "style must be console, xbox, playstation, keyboard or auto, got '" + v + "'");
}

// Leaves the target alone and sets no message when the word is unknown, so callers add their own
// text with "|| fail(...)". The normalised flag picks between normalise_name and plain lower case.
bool read_picked(uint8_t& target, ValueList list, const std::string& word, bool normalised) {
    const auto idx = value_index(list, normalised ? normalise_name(word) : lower(word));
    if (!idx) return false;
    target = *idx;
    return true;
}

// The preset is not stored as such. It fills four picture values, which are saved under their own
// keys, so a preset applied after one of those keys overwrites it.
bool read_picture_preset(PlaySettings& s, const std::string&, const std::string& v, std::string& e) {
    const auto p = picture_preset_values(v);
    if (!p) return fail(e, "preset must be neutral or vivid");
    s.picture.contrast = p->contrast;
    s.picture.saturation = p->saturation;
    s.picture.black = p->black;
    s.picture.gamma = p->gamma;
    return true;
}

// The order within a section is the order in the file, and the first row that matches a key wins.
// Keys pass through vocabulary_key for both reading and writing, so a row's text need not be the
// name seen in the file. The helpers are ordinary functions, so do not rely on the table from
// another file's static initialisers.
const Row kRows[] = {
    whole(Section::meta, "defaults_rev", FIELD(defaults_rev), 0, 1000),

    number(Section::mouse, "yaw", FIELD(mouse.yaw)),
    number(Section::mouse, "pitch", FIELD(mouse.pitch)),
    special(
        Section::mouse, "yaw_source",
        [](PlaySettings& s, const std::string& k, const std::string& v, std::string& e) {
            return read_scaled(s.mouse.yaw, k, v, e);
        },
        nullptr),
    special(
        Section::mouse, "pitch_source",
        [](PlaySettings& s, const std::string& k, const std::string& v, std::string& e) {
            return read_scaled(s.mouse.pitch, k, v, e);
        },
        nullptr),
    read_only(
        range(Section::mouse, "alt_yaw", FIELD(mouse.alt_yaw), 3.8397243543875244e-05, 0.007679448708775049)),
    boolean(Section::mouse, "alt_camera", FIELD(mouse.alt_camera)),
    special(
        Section::mouse, "alt_sensitivity",
        [](PlaySettings& s, const std::string& k, const std::string& v, std::string& e) {
            const auto d = read_number(v);
            if (!d) return fail(e, number_message(k, v));
            // These limits match those of alt_yaw: 0.1 steps are about 3.84e-05 radians and 20
            // steps about 0.00768.
            if (*d < 0.1 || *d > 20) return fail(e, k + " must be 0.1..20, got " + v);
            // Sets both axes, so it wipes out an alt_pitch applied before it. The alt_pitch row
            // therefore has to stay below this one in the written order.
            s.mouse.alt_yaw = s.mouse.alt_pitch = *d * kDegreeCount;
            return true;
        },
        [](const PlaySettings& s) -> std::optional<std::string> {
            // Undoes the scaling of the reader: an alt_yaw of about 0.00115192 is written as 3.
            return g9(s.mouse.alt_yaw / kDegreeCount);
        }),
    special(
        Section::mouse, "alt_pitch",
        [](PlaySettings& s, const std::string& k, const std::string& v, std::string& e) {
            const auto d = read_number(v);
            if (!d) return fail(e, number_message(k, v));
            if (*d < 3.8397243543875244e-05 || *d > 0.007679448708775049)
                return fail(e, k + " must be " + g9(3.8397243543875244e-05) + ".." +
                                   g9(0.007679448708775049) + ", got " + v);
            s.mouse.alt_pitch = *d;
            return true;
        },
        [](const PlaySettings& s) -> std::optional<std::string> {
            // With equal axes the line is left out, since alt_sensitivity alone restores both.
            // Comparing exactly works because its reader assigns one value to both fields.
            if (s.mouse.alt_pitch == s.mouse.alt_yaw) return std::nullopt;
            return g9(s.mouse.alt_pitch);
        }),
    boolean(Section::mouse, "invert_y", FIELD(mouse.invert_y)),
    boolean(Section::mouse, "invert_x", FIELD(mouse.invert_x)),
    boolean(Section::mouse, "menu_cursor", FIELD(mouse.menu_cursor)),
    special(
        Section::mouse, "menu_touch",
        [](PlaySettings&, const std::string&, const std::string&, std::string&) { return true; }, nullptr),
    boolean(Section::mouse, "wheel_cycles", FIELD(mouse.wheel_cycles)),
    range(Section::mouse, "jc2_speed", FIELD(mouse.jc2_speed), 0.05, 20),
    range(Section::mouse, "jc2_wake", FIELD(mouse.jc2_wake), 0, 500),
    boolean(Section::mouse, "jc2_capture", FIELD(mouse.jc2_capture)),

    special(
        Section::aim, "lock_mode",
        [](PlaySettings& s, const std::string&, const std::string& v, std::string& e) {
            return read_picked(s.aim.lock_mode, kLockModes, v, false) ||
                   fail(e, "lock_mode must be classic or free, got '" + v + "'");
        },
        [](const PlaySettings& s) -> std::optional<std::string> {
            return s.aim.lock_mode == 1 ? "free" : "classic";
        }),
    range(Section::aim, "free_lock_margin", FIELD(aim.free_lock_margin), 0, 0.4),

    boolean(Section::camera, "smooth_follow", FIELD(camera.smooth_follow)),

    boolean(Section::pad, "label_abxy", FIELD(pad.label_abxy)),
    range(Section::pad, "deadzone", FIELD(pad.deadzone), 0, 0.5),
    range(Section::pad, "right_deadzone", FIELD(pad.right_deadzone), 0, 0.5),
    boolean(Section::pad, "invert_y", FIELD(pad.invert_y)),
    range(Section::pad, "look_sens", FIELD(pad.look_sens), 0.25, 3),
    range(Section::pad, "trigger_threshold", FIELD(pad.trigger_threshold), 0.05, 1),
    range(Section::pad, "stick_max", FIELD(pad.stick_max), 0.5, 1),
    boolean(Section::pad, "gyro", FIELD(pad.gyro)),
    number(Section::pad, "gyro_scale", FIELD(pad.gyro_scale)),
    boolean(Section::pad, "rumble", FIELD(pad.rumble)),
    number(Section::pad, "rumble_scale", FIELD(pad.rumble_scale)),
    special(Section::pad, "haptic", read_haptic,
            [](const PlaySettings& s) -> std::optional<std::string> {
                // A number past the end of the list is written as "auto" instead of reading
                // outside the array.
                return kHaptics[s.pad.haptic < 4 ? s.pad.haptic : 0];
            }),
    whole(Section::pad, "haptic_strength", FIELD(pad.haptic_strength), -1, 100),
    range(Section::pad, "alt_orbit", FIELD(pad.alt_orbit), 0, 6),

    whole(Section::timing, "tap_ms", FIELD(timing.tap_ms), 1, 5000),
    whole(Section::timing, "hold_ms", FIELD(timing.hold_ms), 1, 5000),
    whole(Section::timing, "double_ms", FIELD(timing.double_ms), 1, 5000),
    whole(Section::timing, "pulse_ms", FIELD(timing.pulse_ms), 1, 5000),

    words(Section::display, "window_mode", FIELD(display.window_mode), window_modes,
          "window_mode must be windowed, borderless or exclusive, got '"),
    boolean(Section::display, "vsync", FIELD(display.vsync)),
    whole_or_auto(Section::display, "fps_limit", FIELD(display.fps_limit), 0, 1000, -1, 0),
    read_only(whole_or_auto(Section::display, "fps_cap", FIELD(display.fps_limit), 0, 1000, -1, 0)),
    whole(Section::display, "width", FIELD(display.width), 320, 16384),
    whole(Section::display, "height", FIELD(display.height), 320, 16384),
    boolean(Section::display, "keep_aspect", FIELD(display.keep_aspect)),
    whole_or_auto(Section::display, "render_scale", FIELD(display.render_scale), 25, 400, 0, 1),
    render_size(Section::display, "render_width", FIELD(display.render_width)),
    render_size(Section::display, "render_height", FIELD(display.render_height)),
    special(Section::display, "aspect", read_aspect,
            [](const PlaySettings& s) -> std::optional<std::string> {
                // Uses the exact form because ratios such as 16:9 do not survive nine digits.
                return s.display.aspect <= 0 ? "auto" : format_setting_number_exact(s.display.aspect);
            }),
    range(Section::display, "fov_offset", FIELD(display.fov_offset), -30, 40, Form::Exact),
    boolean(Section::display, "dynamic_resolution", FIELD(display.dynamic_resolution)),
    special(Section::display, "anisotropy", read_anisotropy,
            [](const PlaySettings& s) -> std::optional<std::string> {
                return std::to_string(s.display.anisotropy);
            }),
    range(Section::display, "lod_bias", FIELD(display.lod_bias), -2, 2, Form::Exact),
    boolean(Section::display, "bloom", FIELD(display.bloom)),
    boolean(Section::display, "chromatic_aberration", FIELD(display.chromatic_aberration)),
    words(Section::display, "quality_preset", FIELD(display.quality_preset), quality_presets,
          "quality_preset must be console, high, ultra or custom, got '"),
    range(Section::display, "view_distance", FIELD(display.view_distance), 1, 4, Form::Exact),
    boolean(Section::display, "fast_gpu_memory", FIELD(display.fast_gpu_memory)),
    boolean(Section::display, "fewer_gpu_waits", FIELD(display.fewer_gpu_waits)),
    boolean(Section::display, "shader_prewarm", FIELD(display.shader_prewarm)),
    words(Section::display, "astc_quality", FIELD(display.astc_quality), astc_qualities,
          "astc_quality must be fast, high or uncompressed, got "),
    words(Section::display, "astc_bc", FIELD(display.astc_bc), astc_bcs,
          "astc_bc must be auto, off or bc1, got "),
    whole_or_auto(Section::display, "monitor", FIELD(display.monitor), 0, 32, 0, 1),

    range(Section::audio, "volume", FIELD(audio.volume), 0, 2, Form::Exact),
    boolean(Section::audio, "mute_unfocused", FIELD(audio.mute_unfocused)),
    special(
        Section::audio, "device",
        [](PlaySettings& s, const std::string&, const std::string& v, std::string&) {
            // An empty name is replaced on reading, and the writer does the same, so an emptied
            // field is also saved as "default".
            s.audio.device = v.empty() ? "default" : v;
            return true;
        },
        [](const PlaySettings& s) -> std::optional<std::string> {
            return s.audio.device.empty() ? "default" : s.audio.device;
        }),
    special(Section::audio, "channels", read_channels,
            [](const PlaySettings& s) -> std::optional<std::string> {
                return s.audio.channels == 6 ? "6" : "2";
            }),

    enumeration(Section::hdr, "mode", FIELD(hdr.mode), hdr_modes, read_hdr_mode, hdr_modes),
    enumeration(
        Section::hdr, "format", FIELD(hdr.format), hdr_formats,
        [](std::string_view w) { return value_index(hdr_formats(), w); }, hdr_formats),
    auto_range(Section::hdr, "peak_nits", FIELD(hdr.peak_nits), 200, 10000),
    auto_range(Section::hdr, "paper_white_nits", FIELD(hdr.paper_white_nits), 80, 500),
    range(Section::hdr, "highlight_boost", FIELD(hdr.highlight_boost), 0, 2, Form::Exact),

    enumeration(Section::upscale, "mode", FIELD(upscale.mode), upscaler_modes_read, read_upscaler_mode,
                upscaler_modes),
    enumeration(
        Section::upscale, "quality", FIELD(upscale.quality), upscaler_qualities,
        [](std::string_view w) { return value_index(upscaler_qualities(), w); }, upscaler_qualities),
    range(Section::upscale, "sharpness", FIELD(upscale.sharpness), 0, 1, Form::Exact),
    special(Section::upscale, "dlss_preset", read_dlss_preset, write_dlss_preset),
    whole(Section::upscale, "scene_scale", FIELD(upscale.scene_scale), 25, 100),
    text(Section::upscale, "fsr_dll", FIELD(upscale.fsr_dll)),
    text(Section::upscale, "dlss_dll", FIELD(upscale.dlss_dll)),
    text(Section::upscale, "xess_dll", FIELD(upscale.xess_dll)),
    boolean(Section::upscale, "frame_generation", FIELD(upscale.frame_generation)),

    enumeration(
        Section::latency, "mode", FIELD(latency.mode), latency_modes,
        [](std::string_view w) { return value_index(latency_modes(), w); }, latency_modes),
    whole(Section::latency, "frames_ahead", FIELD(latency.frames_ahead), -1, 3),
    boolean(Section::latency, "log_timings", FIELD(latency.log_timings)),

    special(Section::picture, "preset", read_picture_preset, nullptr),
    range(Section::picture, "contrast", FIELD(picture.contrast), 0.5, 1.5, Form::Exact),
    range(Section::picture, "saturation", FIELD(picture.saturation), 0, 2, Form::Exact),
    range(Section::picture, "black", FIELD(picture.black), -0.5, 0.25, Form::Exact),
    range(Section::picture, "gamma", FIELD(picture.gamma), 0.5, 2, Form::Exact),

    special(Section::prompts, "style", read_style,
            [](const PlaySettings& s) -> std::optional<std::string> {
                // The fallback is index 4, "auto", which here is the last word and not the first
                // as in kHaptics.
                return kPromptStyles[s.prompts.style < 5 ? s.prompts.style : 4];
            }),

    boolean(Section::fps, "show", FIELD(fps.show)),
    special(
        Section::fps, "key",
        [](PlaySettings& s, const std::string&, const std::string& v, std::string& e) {
            const auto input = parse_bound_input(v);
            // The parser also knows inputs of other kinds; only kind 1 is taken, so the rest get
            // the same message as an unknown name.
            if (!input || input->kind != 1)
                return fail(e, "key must be a keyboard key name (F2, Tab, Left Ctrl ...), got '" + v + "'");
            s.fps.key = *input;
            return true;
        },
        [](const PlaySettings& s) -> std::optional<std::string> { return input_display_name(s.fps.key); }),
    special(
        Section::fps, "corner",
        [](PlaySettings& s, const std::string&, const std::string& v, std::string& e) {
            return read_picked(s.fps.corner, kCorners, v, true) ||
                   fail(e,
                        "corner must be top_left, top_right, bottom_left or bottom_right, got '" + v + "'");
        },
        [](const PlaySettings& s) -> std::optional<std::string> {
            // Falls back to top_left for a number outside the list.
            return kCorners[s.fps.corner < 4 ? s.fps.corner : 0];
        }),
    whole(Section::fps, "detail", FIELD(fps.detail), 0, 2),
    boolean(Section::fps, "in_screenshots", FIELD(fps.in_screenshots)),
};

// Position i names settings.padmap[i], for reading and for writing. Reordering the words would
// move the player's saved remaps to other buttons.
constexpr const char* kPadMapKeys[kPadMapButtons] = {
    "south",        "east",          "west",      "north",     "left_shoulder", "right_shoulder",
    "left_trigger", "right_trigger", "start",     "back",      "left_stick",    "right_stick",
    "dpad_up",      "dpad_down",     "dpad_left", "dpad_right"};

struct SectionName {
    Section id;
    const char* name;
};
// Writing order.
constexpr SectionName kSections[] = {
    {Section::meta, "meta"},       {Section::mouse, "mouse"},     {Section::aim, "aim"},
    {Section::camera, "camera"},   {Section::tweaks, "tweaks"},   {Section::pad, "pad"},
    {Section::padmap, "padmap"},   {Section::timing, "timing"},   {Section::display, "display"},
    {Section::audio, "audio"},     {Section::hdr, "hdr"},         {Section::upscale, "upscale"},
    {Section::latency, "latency"}, {Section::picture, "picture"}, {Section::prompts, "prompts"},
    {Section::fps, "fps"},         {Section::console, "console"},
};

// Finds the button by its normalised name and stores the console buttons it should press. An
// unknown name clears known and still returns true, which leaves the caller to decide what to do
// about it.
bool apply_padmap(const std::string& key, const std::string& v, PlaySettings& s, bool& known,
                  std::string& e) {
    const std::string n = normalise_name(key);
    for (int i = 0; i < kPadMapButtons; ++i) {
        if (n != kPadMapKeys[i]) continue;
        if (lower(v) == "default") {
            // A marker, not a copy of today's mapping, so the writer can put "default" back into
            // the file.
            s.padmap[i] = kPadMapDefault;
            return true;
        }
        PadOutput o;
        bool sticks = false;
        if (!parse_pad_output(v, o, &e, &sticks)) return false;
        // A padmap entry holds button bits only, so a value with a stick direction is refused
        // instead of losing that part silently.
        if (sticks)
            return fail(e, key + " can press console buttons only (no stick directions), got '" + v + "'");
        s.padmap[i] = o.buttons;
        return true;
    }
    known = false;
    return true;
}

bool apply_console(const std::string& key, const std::string& v, PlaySettings& s, bool& known,
                   std::string& e) {
    const auto id = find_action(key);
    // Action 0 is treated like an unknown name, and the writer's loop starts at 1 for the same
    // reason.
    if (!id || *id == 0) {
        known = false;
        return true;
    }
    return parse_pad_output(v, s.console[*id], &e);
}

} // namespace

// The name must match exactly, including case. An unlisted name gives Section::none, which no row
// carries.
Section section_id(std::string_view name) {
    for (const SectionName& s : kSections)
        if (name == s.name) return s.id;
    return Section::none;
}

const char* section_name(Section section) {
    for (const SectionName& s : kSections)
        if (s.id == section) return s.name;
    return "";
}

// Returns false only when a known key has a bad value, with the reason in error. An unknown key
// returns true with known set to false, so callers must look at both.
bool apply_play_setting(Section section, const std::string& key, const std::string& value,
                        PlaySettings& record, bool& known, std::string& error) {
    // Set first because the helpers below only ever clear it.
    known = true;
    // These three sections have no rows in kRows and must leave before the search, which would
    // call their keys unknown.
    if (section == Section::padmap) return apply_padmap(key, value, record, known, error);
    if (section == Section::console) return apply_console(key, value, record, known, error);
    if (section == Section::tweaks) return read_tweaks_row(key, value, record, known, error);
    for (const Row& row : kRows)
        if (row.section == section && key == vocabulary_key(row.key))
            return read_row(row, record, key, value, error);
    known = false;
    return true;
}

std::string format_setting_number(double value) {
    return g9(value);
}

// Prefers the short form when it reads back as the same double: 0.1 stays "0.1". The value of 16:9
// would be "1.77777778", which reads back differently, so all 17 digits are written:
// "1.7777777777777777".
std::string format_setting_number_exact(double value) {
    std::string text = g9(value);
    if (std::strtod(text.c_str(), nullptr) == value) return text;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", value);
    return buf;
}

// Builds the complete file from the settings alone. Keeping the lines already on disk is the job
// of save_play_settings, which merges this text with the old one.
std::string write_play_settings_text(const PlaySettings& settings) {
    const char* title = title_profile().display_title;
    std::string out = title && *title ? "# " + std::string(title) + ", play mode: controls and display.\n"
                                      : "# Play mode: controls and display.\n";
    auto line = [&](const std::string& key, const std::string& value) { out += key + " = " + value + "\n"; };
    for (const SectionName& section : kSections) {
        // The header is written for every section, even one without rows here, such as tweaks,
        // whose lines are added after the row loop.
        out += "\n[" + std::string(section.name) + "]\n";
        for (const Row& row : kRows) {
            // The whole table is walked for each section, so rows come out under the right header
            // even if a section's rows are not next to each other.
            if (row.section != section.id || row.form == Form::None) continue;
            if (row.kind == Kind::Special && row.write) {
                // Special writers are called directly so that an empty optional can drop the line,
                // as alt_pitch does when it equals alt_yaw.
                if (auto v = row.write(settings)) line(vocabulary_key(row.key), *v);
                continue;
            }
            line(vocabulary_key(row.key), write_row(row, settings));
        }
        if (section.id == Section::tweaks) {
            write_tweaks_rows(settings.tweaks, out);
            out += write_colour_rows(settings.colours);
        }
        if (section.id == Section::padmap)
            for (int i = 0; i < kPadMapButtons; ++i)
                line(kPadMapKeys[i], settings.padmap[i] == kPadMapDefault
                                         ? "default"
                                         : describe_pad_state(PadOutput{settings.padmap[i]}));
        if (section.id == Section::console)
            for (uint8_t id = 1; id < kActionCount; ++id)
                line(action_info(id).name, describe_pad_state(settings.console[id]));
    }
    // The bindings come last, after the sections of kSections, and bring their own headers.
    out += write_binding_sections(settings);
    return out;
}

} // namespace zelk::hid
