/*
 * Records the pad per frame as a sparse list of changes, looks up the pad for a frame, and
 * converts the list to and from text. A run feeds record_frame in rising frame order, and
 * recorded_pad_at later finds the entry in force by binary search, which relies on that order. The
 * parser enforces the same order and reports the first bad line by number. Each field reader
 * writes its output only on success and otherwise explains the failure in err.
 */
#include "tt/input_recording.h"

#include "tt/text_file.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zelk::tt {
namespace {

// Mouse motion is left out because it does not hold between frames; record_frame tests it
// separately.
bool same_pad(const PadFrame& a, const PadFrame& b) {
    return a.buttons == b.buttons && a.lx == b.lx && a.ly == b.ly && a.rx == b.rx && a.ry == b.ry;
}

bool has_mouse(const PadFrame& p) {
    return p.mouse_dx != 0 || p.mouse_dy != 0;
} // NaN counts

std::string non_numeric(const std::string& name, const std::string& field) {
    return "non-numeric " + name + " '" + field + "'";
}
std::string out_of_range(const std::string& name, const std::string& field) {
    return "out of range " + name + " '" + field + "'";
}

// Plain decimal digits only: a sign, a blank or an empty field is refused. After an overflow the
// loop goes on, so a later stray character is still reported as non-numeric and not as out of
// range.
bool read_u64(const std::string& field, const std::string& name, uint64_t& out, std::string& err) {
    if (field.empty()) return err = non_numeric(name, field), false;
    uint64_t v = 0;
    bool over = false;
    for (char c : field) {
        if (c < '0' || c > '9') return err = non_numeric(name, field), false;
        unsigned d = unsigned(c - '0');
        // Tests before multiplying, so v never wraps. With v = 1844674407370955161 a next digit 5
        // gives exactly UINT64_MAX and passes, while 6 lowers the limit by one and sets over.
        if (v > (UINT64_MAX - d) / 10)
            over = true;
        else
            v = v * 10 + d;
    }
    if (over) return err = out_of_range(name, field), false;
    out = v;
    return true;
}

bool read_buttons(const std::string& field, uint64_t& out, std::string& err) {
    const std::string name = "buttons";
    if (field.size() < 3 || field[0] != '0' || (field[1] != 'x' && field[1] != 'X'))
        return err = non_numeric(name, field), false;
    uint64_t v = 0;
    int significant = 0;
    for (size_t i = 2; i < field.size(); ++i) {
        char c = field[i];
        int d = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (d < 0) return err = non_numeric(name, field), false;
        // Counting starts at the first non-zero digit, so leading zeros are free and 16 counted
        // digits fill the 64 bits. A 17th would shift the top digit out.
        if (significant || d) ++significant;
        if (significant > 16) return err = out_of_range(name, field), false;
        v = (v << 4) | uint64_t(d);
    }
    out = v;
    return true;
}

bool read_stick(const std::string& field, const char* axis, int16_t& out, std::string& err) {
    const std::string name = std::string("stick ") + axis;
    size_t i = (!field.empty() && (field[0] == '+' || field[0] == '-')) ? 1 : 0;
    // Catches an empty field as well as a lone sign.
    if (i >= field.size()) return err = non_numeric(name, field), false;
    int64_t v = 0;
    for (size_t k = i; k < field.size(); ++k) {
        if (field[k] < '0' || field[k] > '9') return err = non_numeric(name, field), false;
        // Stops accumulating once v has six digits, which is already out of range, so no length of
        // field can overflow. "123456789" stops at 123456 and fails the range test, yet its
        // remaining characters are still checked.
        if (v < 100000) v = v * 10 + (field[k] - '0');
    }
    if (field[0] == '-') v = -v;
    if (v < -32768 || v > 32767) return err = out_of_range(name, field), false;
    out = static_cast<int16_t>(v);
    return true;
}

// A finite decimal number covering the whole field: nan and inf would make the truncation to
// the guest's integer mouse delta undefined.
bool read_mouse(const std::string& field, const char* name, float& out, std::string& err) {
    const char* s = field.c_str();
    char* end = nullptr;
    errno = 0;
    float v = std::strtof(s, &end);
    // Refuses a field with no number or with trailing text; a value too large for a float becomes
    // infinite and is refused here too.
    if (end == s || *end != '\0' || !std::isfinite(v))
        return err = std::string("non-numeric ") + name + " '" + field + "'", false;
    out = v;
    return true;
}

} // namespace

void record_frame(InputRecording& rec, uint64_t frame, const PadFrame& pad) {
    // A frame offered twice or out of order is dropped, which keeps the entries strictly
    // increasing.
    if (rec.seen && frame <= rec.last_frame) return;
    bool mouse = has_mouse(pad);
    // With motion on frame 10 only and unchanged buttons and sticks, entries are written for
    // frames 10 and 11 but not for 12.
    if (!rec.seen || !same_pad(pad, rec.last_pad) || mouse || rec.last_mouse) {
        rec.entries.push_back({frame, pad});
        rec.last_pad = pad;
        rec.last_mouse = mouse;
    }
    // Updated for unchanged frames too, so end_frame, one past the last frame, keeps the length of
    // an idle tail that has no entries.
    rec.seen = true;
    rec.last_frame = frame;
    rec.end_frame = frame + 1;
}

PadFrame recorded_pad_at(const InputRecording& rec, uint64_t frame) {
    size_t lo = 0, hi = rec.entries.size(); // first entry with frame above `frame`
    // For entries at frames 0, 5 and 9 and frame 7, lo goes to 2, then hi drops to 2, and the
    // entry before it, frame 5, is in force.
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (rec.entries[mid].frame <= frame)
            lo = mid + 1;
        else
            hi = mid;
    }
    // Before the first entry, or with no entries, the pad is neutral.
    if (lo == 0) return {};
    const RecordingEntry& e = rec.entries[lo - 1];
    PadFrame pad = e.pad;
    if (e.frame != frame) pad.mouse_dx = pad.mouse_dy = 0;
    return pad;
}

std::string format_recording(const InputRecording& rec) {
    std::string out = "# nxin 1\n";
    char line[160];
    for (const RecordingEntry& e : rec.entries) {
        // Nine significant digits are enough for a float to read back as the same value. The
        // longest line is about 100 characters, so the buffer holds it.
        std::snprintf(line, sizeof line, "%llu 0x%llx %d %d %d %d %.9g %.9g\n", (unsigned long long)e.frame,
                      (unsigned long long)e.pad.buttons, e.pad.lx, e.pad.ly, e.pad.rx, e.pad.ry,
                      double(e.pad.mouse_dx), double(e.pad.mouse_dy));
        out += line;
    }
    if (rec.end_frame) {
        std::snprintf(line, sizeof line, "end %llu\n", (unsigned long long)rec.end_frame);
        out += line;
    }
    return out;
}

bool save_recording(const InputRecording& rec, const std::string& path, std::string* error) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        if (error) *error = "cannot open " + path;
        return false;
    }
    std::string text = format_recording(rec);
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Buffered data may fail to reach the disk only at close, so that result counts too. fclose
    // stands first in the condition so that the file is closed even after a short write.
    ok = (std::fclose(f) == 0) && ok;
    if (!ok && error) *error = "cannot write " + path;
    return ok;
}

// Builds into a local recording, so out is untouched unless the whole text parses.
bool parse_recording(InputRecording& out, const std::string& text, std::string* error) {
    InputRecording rec;
    bool header = false, ended = false;
    size_t end_line = 0, line_no = 0, pos = 0;
    std::string err;
    auto fail = [&](size_t n, const std::string& message) {
        if (error) *error = "line " + std::to_string(n) + ": " + message;
        return false;
    };
    // The <= allows one pass over the empty piece after a final newline, which is skipped as
    // blank; pos then passes the size and the loop ends.
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        ++line_no;
        std::vector<std::string> f = split_blanks(line);
        if (f.empty()) continue;
        // Blank lines may come before the header, but a comment may not, since the first line with
        // fields must be the header itself.
        if (!header) {
            if (f.size() != 3 || f[0] != "#" || f[1] != "nxin" || f[2] != "1")
                return fail(line_no, "expected header '# nxin 1' as the first line");
            header = true;
            continue;
        }
        if (f[0][0] == '#') continue;
        if (f[0] == "end") {
            if (ended) return fail(line_no, "duplicate 'end' line");
            if (f.size() != 2) return fail(line_no, "'end' line needs exactly one frame number");
            uint64_t e = 0;
            if (!read_u64(f[1], "end frame", e, err)) return fail(line_no, err);
            // An end equal to the last entry's frame is accepted.
            if (!rec.entries.empty() && e < rec.entries.back().frame)
                return fail(line_no, "end frame " + f[1] + " is below last entry frame " +
                                         std::to_string(rec.entries.back().frame));
            rec.end_frame = e;
            ended = true;
            // Remembered so that data found after the end is reported at the 'end' line and not at
            // the line that follows it.
            end_line = line_no;
            continue;
        }
        if (ended) return fail(end_line, "'end' must be the last line");
        if (f.size() != 8) return fail(line_no, "expected 8 fields, got " + std::to_string(f.size()));
        RecordingEntry entry;
        if (!read_u64(f[0], "frame", entry.frame, err)) return fail(line_no, err);
        // Equal frames are refused too: the lookup needs one entry per frame in rising order.
        if (!rec.entries.empty() && entry.frame <= rec.entries.back().frame)
            return fail(line_no, "frame " + f[0] + " is not above previous frame " +
                                     std::to_string(rec.entries.back().frame));
        if (!read_buttons(f[1], entry.pad.buttons, err) || !read_stick(f[2], "lx", entry.pad.lx, err) ||
            !read_stick(f[3], "ly", entry.pad.ly, err) || !read_stick(f[4], "rx", entry.pad.rx, err) ||
            !read_stick(f[5], "ry", entry.pad.ry, err) ||
            !read_mouse(f[6], "mouse-dx", entry.pad.mouse_dx, err) ||
            !read_mouse(f[7], "mouse-dy", entry.pad.mouse_dy, err))
            return fail(line_no, err);
        rec.entries.push_back(entry);
    }
    if (!header) return fail(1, "missing header '# nxin 1'");
    // Rebuilds the recorder's state from the last entry, so record_frame can go on from a loaded
    // recording.
    if (!rec.entries.empty()) {
        rec.seen = true;
        rec.last_frame = rec.entries.back().frame;
        rec.last_pad = rec.entries.back().pad;
        rec.last_mouse = has_mouse(rec.last_pad);
    }
    out = std::move(rec);
    return true;
}

bool load_recording(InputRecording& out, const std::string& path, std::string* error) {
    std::string text, reason;
    if (!read_text_file(path, text, reason)) {
        if (error) *error = reason;
        return false;
    }
    return parse_recording(out, text, error);
}

} // namespace zelk::tt
