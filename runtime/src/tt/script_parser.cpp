/*
 * Turns the text of a test script into ScriptStep records. load_script_file reads a file and hands
 * it to parse_script, which cuts the text into lines, drops comments and passes what remains to
 * parse_script_line. That function handles the numeric shorthand itself and looks other keywords
 * up in kCommands, whose handlers fill one step through a Parser. Errors travel upwards as a false
 * return plus a message in the shared error string, and parse_script puts the script name and line
 * number in front. Its callers receive new steps only when the whole text has parsed.
 */
#include "tt/script_parser.h"

#include "tt/text_file.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zelk::tt {
namespace {

// Pairs a script word with a number, so that find_named can serve the button, field and operator
// tables alike.
struct Named {
    const char* name;
    int value;
};
// The values are bit positions for parse_buttons: ZL is 8, so its mask is 1 << 8 = 256. PLUS and
// START share bit 10, MINUS and SELECT share bit 11, so either spelling gives the same mask.
const Named kButtons[] = {{"A", 0},      {"B", 1},      {"X", 2},      {"Y", 3},       {"LSTICK", 4},
                          {"RSTICK", 5}, {"L", 6},      {"R", 7},      {"ZL", 8},      {"ZR", 9},
                          {"PLUS", 10},  {"START", 10}, {"MINUS", 11}, {"SELECT", 11}, {"LEFT", 12},
                          {"UP", 13},    {"RIGHT", 14}, {"DOWN", 15}};
// Names are in lower case because parse_condition lowers the word before the lookup.
// CondField::none has no entry, so a script cannot select it.
const Named kFields[] = {
    {"area", int(CondField::area)},   {"world", int(CondField::world)},   {"frame", int(CondField::frame)},
    {"igt", int(CondField::igt)},     {"health", int(CondField::health)}, {"px", int(CondField::px)},
    {"py", int(CondField::py)},       {"pz", int(CondField::pz)},         {"vx", int(CondField::vx)},
    {"vy", int(CondField::vy)},       {"vz", int(CondField::vz)},         {"speed", int(CondField::speed)},
    {"state", int(CondField::state)}, {"tod", int(CondField::tod)},       {"prog", int(CondField::prog)}};
const Named kOps[] = {{"==", int(CondOp::eq)}, {"!=", int(CondOp::ne)}, {"<", int(CondOp::lt)},
                      {"<=", int(CondOp::le)}, {">", int(CondOp::gt)},  {">=", int(CondOp::ge)}};

// Compares exactly, so a caller that wants to ignore case must bring the word to the table's case
// first. Returns null for an unknown name.
const Named* find_named(const Named* begin, const Named* end, const std::string& name) {
    for (const Named* n = begin; n != end; ++n)
        if (name == n->name) return n;
    return nullptr;
}

// Changes ASCII letters only and ignores the locale, so the bytes of UTF-8 text pass through as
// they are.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

// Returns false so that a caller can set the message and leave in one return statement.
bool bad_number(const std::string& word, std::string& error) {
    error = "bad number '" + word + "'";
    return false;
}

// Reads a whole number, decimal or in hex after 0x. Signs and trailing characters are refused, so
// results lie in 0..INT64_MAX and negative values stay free to mean "not given" in a step. out is
// untouched on failure.
bool parse_count(const std::string& w, int64_t& out, std::string& error) {
    uint64_t v = 0;
    size_t i = 0;
    int base = 10;
    // A bare "0x" is only two characters long, so it stays in base 10 and then fails at the x.
    if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) base = 16, i = 2;
    if (i >= w.size()) return bad_number(w, error);
    for (; i < w.size(); ++i) {
        char c = w[i];
        int d = (c >= '0' && c <= '9')               ? c - '0'
                : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
        if (d < 0) return bad_number(w, error);
        // Tests for overflow before multiplying. 9223372036854775807 passes, since its last step
        // compares 922337203685477580 with (INT64_MAX - 7) / 10, the same number; with a final 8
        // the limit drops to 922337203685477579 and the word is refused.
        if (v > (uint64_t(INT64_MAX) - uint64_t(d)) / uint64_t(base)) return bad_number(w, error);
        v = v * uint64_t(base) + uint64_t(d);
    }
    out = int64_t(v);
    return true;
}

bool parse_real(const std::string& w, double& out, std::string& error) {
    char* end = nullptr;
    double v = std::strtod(w.c_str(), &end);
    // For an empty word strtod leaves end at the terminator, which looks like success, hence the
    // separate test. *end catches trailing text as in "1.5x", and isfinite refuses inf, nan and
    // overflowing input such as 1e999.
    if (w.empty() || *end || !std::isfinite(v)) return bad_number(w, error);
    out = v;
    return true;
}

// Turns a word into the GUID of a world, or of an area when area is set. regions may be null, in
// which case only GUID texts are accepted.
bool resolve_region_id(const std::string& word, bool area, const RegionTable* regions, Guid& out,
                       std::string& error) {
    // The GUID reading comes first, so a region whose name looks like a GUID cannot hide the GUID
    // itself.
    if (std::optional<Guid> g = parse_guid(word)) {
        out = *g;
        return true;
    }
    if (regions)
        if (const Region* r = find_region(*regions, word)) {
            // The area column of the table is optional; without this test such a row would yield
            // an all-zero GUID as the target.
            if (area && !r->has_area) return error = "region '" + word + "' has no area", false;
            out = area ? r->area : r->world;
            return true;
        }
    error = "'" + word + "' is not a GUID or a known region name";
    return false;
}

// Shared by @assert and @mashuntil. An area or world value goes to s.guid, with its spelling in
// s.id; other values go to s.a. s.count is left alone, because @mashuntil keeps its interval
// there.
bool parse_condition(const std::string& field, const std::string& op, const std::string& value,
                     const RegionTable* regions, ScriptStep& s, std::string& error) {
    const Named* f = find_named(std::begin(kFields), std::end(kFields), lower(field));
    if (!f) return error = "unknown assert field '" + field + "'", false;
    const Named* o = find_named(std::begin(kOps), std::end(kOps), op);
    if (!o) return error = "unknown operator '" + op + "'", false;
    s.field = CondField(f->value);
    s.op = CondOp(o->value);
    s.text = value;
    if (s.field == CondField::area || s.field == CondField::world) {
        // GUIDs have no order, and check_condition treats any operator but == as !=, so the
        // ordering operators must be stopped here.
        if (s.op != CondOp::eq && s.op != CondOp::ne)
            return error = "@assert " + field + " allows only == and !=", false;
        s.id = value;
        return resolve_region_id(value, s.field == CondField::area, regions, s.guid, error);
    }
    // Frame numbers go through parse_count, so "frame >= 1.5" and negative frames are errors,
    // although the value is stored as a double like the others.
    if (s.field == CondField::frame) {
        int64_t n;
        if (!parse_count(value, n, error)) return false;
        s.a = double(n);
        return true;
    }
    return parse_real(value, s.a, error);
}

// The text after the first `skip` words of the line.
std::string rest_after(const std::string& line, size_t skip) {
    // Works on the line and not on the split words, so blanks inside the text survive: for "@log
    // a  b" with skip 1 the result is "a  b".
    size_t i = 0;
    auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    for (size_t w = 0; w < skip; ++w) {
        while (i < line.size() && blank(line[i]))
            ++i;
        while (i < line.size() && !blank(line[i]))
            ++i;
    }
    return trim(line.substr(std::min(i, line.size())));
}

// What a handler works with: the source line, the words it may consume, and references to the step
// and the error message it fills. args is a copy, so the take_ methods can remove words without
// touching the caller's list.
struct Parser {
    const std::string& line;
    std::vector<std::string> args; // words after the keyword
    const RegionTable* regions;
    ScriptStep& s;
    std::string& error;

    // The comma expression sets the message and yields false, so handlers can write "return
    // p.usage(...)".
    bool usage(const char* u) {
        return error = std::string("wrong number of arguments, expected: ") + u, false;
    }
    // Takes a "timeout=" word out of the arguments.
    bool take_timeout() {
        // The word may stand anywhere among the arguments. Handlers call this before they check
        // the argument count, because it removes the word.
        for (size_t i = 0; i < args.size();) {
            if (lower(args[i]).rfind("timeout=", 0) == 0) {
                // The default of -1 doubles as "not seen yet", which is how a second timeout= is
                // noticed.
                if (s.timeout >= 0) return error = "timeout given twice", false;
                if (!parse_count(args[i].substr(8), s.timeout, error)) return false;
                // i stays where it is, since the next word has moved into this slot.
                args.erase(args.begin() + long(i));
            } else
                ++i;
        }
        return true;
    }
    // Looks at the last word only, so take_timeout has to run first: in "@goto 1 2 soft
    // timeout=90" the word soft becomes last only after the timeout is gone. A missing soft is no
    // error, hence the constant true.
    bool take_soft() {
        if (!args.empty() && lower(args.back()) == "soft") {
            s.soft = true;
            args.pop_back();
        }
        return true;
    }
    // Reads an optional "for <n>" after the first base arguments. Without it s.count gets the
    // fallback, whose meaning belongs to the runner: -1 selects the step's own default length, 0
    // makes a stick position lasting.
    bool optional_for(size_t base, const char* u, int64_t fallback) {
        if (args.size() == base) {
            s.count = fallback;
            return true;
        }
        if (args.size() != base + 2 || lower(args[base]) != "for") return usage(u);
        return parse_count(args[base + 1], s.count, error);
    }
    bool non_negative(double v, const std::string& w, const char* what) {
        if (v < 0) return error = std::string(what) + " must be >= 0, got '" + w + "'", false;
        return true;
    }
};

using Handler = bool (*)(Parser& p);
// A keyword, the step kind it produces and the function that checks its arguments. The handlers
// are lambdas without captures, so they convert to plain function pointers.
struct Command {
    const char* keyword;
    StepKind kind;
    Handler handler;
};

bool one_count(Parser& p, const char* u) {
    if (p.args.size() != 1) return p.usage(u);
    return parse_count(p.args[0], p.s.count, p.error);
}

// Keywords are in lower case because parse_script_line lowers the typed word before comparing. A
// new step needs an entry here, a StepKind and a case in the runner's run_step.
const Command kCommands[] = {
    {"wait", StepKind::wait, [](Parser& p) { return one_count(p, "wait <n>"); }},
    {"press", StepKind::press,
     [](Parser& p) {
         if (p.args.empty()) return p.usage("press <keys> [for <n>]");
         return parse_buttons(p.args[0], p.s.buttons, p.error) &&
                p.optional_for(1, "press <keys> [for <n>]", -1);
     }},
    {"hold", StepKind::hold,
     [](Parser& p) {
         if (p.args.size() != 1) return p.usage("hold <keys>");
         return parse_buttons(p.args[0], p.s.buttons, p.error);
     }},
    {"release", StepKind::release,
     [](Parser& p) {
         if (p.args.size() != 1) return p.usage("release <keys>|all");
         // A mask of all ones lets the runner use the same "clear these bits" operation as for
         // named buttons.
         if (lower(p.args[0]) == "all") return p.s.buttons = ~0ull, p.s.text = "all", true;
         return parse_buttons(p.args[0], p.s.buttons, p.error);
     }},
    {"key", StepKind::key,
     [](Parser& p) {
         std::vector<std::string>& a = p.args;
         // Key names may contain blanks, so the name is everything up to a closing "for <n>". At
         // least three words are needed: "key for 5" has two and therefore means an input called
         // "for 5".
         if (a.size() > 2 && lower(a[a.size() - 2]) == "for") {
             if (!parse_count(a.back(), p.s.count, p.error)) return false;
             std::string rest = rest_after(p.line, 1);
             // Searches backwards from the count for the word before it. In "Page Down for 10" the
             // count is at 14 and "for" at 10, so the name is the first ten characters, trimmed to
             // "Page Down".
             p.s.text = trim(rest.substr(0, rest.rfind(a[a.size() - 2], rest.rfind(a.back()))));
         } else {
             p.s.text = rest_after(p.line, 1);
         }
         if (p.s.text.empty()) return p.usage("key <name> [for <n>]");
         return true;
     }},
    {"keydown", StepKind::keydown,
     [](Parser& p) {
         p.s.text = rest_after(p.line, 1);
         return p.s.text.empty() ? p.usage("keydown <name>") : true;
     }},
    {"keyup", StepKind::keyup,
     [](Parser& p) {
         p.s.text = rest_after(p.line, 1);
         return p.s.text.empty() ? p.usage("keyup <name>") : true;
     }},
    {"stick", StepKind::stick,
     [](Parser& p) {
         const char* u = "stick left|right|l|r <x> <y> [for <n>]";
         if (p.args.size() != 3 && p.args.size() != 5) return p.usage(u);
         std::string side = lower(p.args[0]);
         if (side == "left" || side == "l")
             p.s.side = 0;
         else if (side == "right" || side == "r")
             p.s.side = 1;
         else
             return p.error = "stick side must be left, right, l or r, got '" + p.args[0] + "'", false;
         if (!parse_real(p.args[1], p.s.a, p.error) || !parse_real(p.args[2], p.s.b, p.error)) return false;
         // Out of range values are reported here; the runner would clamp them silently.
         if (p.s.a < -1 || p.s.a > 1)
             return p.error = "stick x " + p.args[1] + " out of range -1.0..1.0", false;
         if (p.s.b < -1 || p.s.b > 1)
             return p.error = "stick y " + p.args[2] + " out of range -1.0..1.0", false;
         // A count of 0 tells the runner to leave the stick in this position until another step
         // changes it.
         return p.optional_for(3, u, 0);
     }},
    {"mouse", StepKind::mouse,
     [](Parser& p) {
         const char* u = "mouse <dx> <dy> [for <n>]";
         if (p.args.size() != 2 && p.args.size() != 4) return p.usage(u);
         return parse_real(p.args[0], p.s.a, p.error) && parse_real(p.args[1], p.s.b, p.error) &&
                p.optional_for(2, u, -1);
     }},
    {"@frame", StepKind::frame, [](Parser& p) { return one_count(p, "@frame <n>"); }},
    {"@area", StepKind::area,
     [](Parser& p) {
         if (!p.take_timeout()) return false;
         if (p.args.size() != 1) return p.usage("@area <id> [timeout=<n>]");
         p.s.id = p.args[0];
         return resolve_region_id(p.args[0], true, p.regions, p.s.guid, p.error);
     }},
    {"@world", StepKind::world,
     [](Parser& p) {
         if (!p.take_timeout()) return false;
         if (p.args.size() != 1) return p.usage("@world <id> [timeout=<n>]");
         p.s.id = p.args[0];
         return resolve_region_id(p.args[0], false, p.regions, p.s.guid, p.error);
     }},
    {"@pos", StepKind::pos,
     [](Parser& p) {
         if (!p.take_timeout()) return false;
         if (p.args.size() != 3 && p.args.size() != 4) return p.usage("@pos <x> <y> <z> [<r>] [timeout=<n>]");
         // The radius when no fourth argument is given. An explicit 0 is allowed and asks for the
         // exact position.
         p.s.d = 1.0;
         if (!parse_real(p.args[0], p.s.a, p.error) || !parse_real(p.args[1], p.s.b, p.error) ||
             !parse_real(p.args[2], p.s.c, p.error))
             return false;
         if (p.args.size() == 4) {
             if (!parse_real(p.args[3], p.s.d, p.error)) return false;
             if (p.s.d < 0) return p.error = "@pos radius must be >= 0, got '" + p.args[3] + "'", false;
         }
         return true;
     }},
    {"@igt", StepKind::igt,
     [](Parser& p) {
         if (!p.take_timeout()) return false;
         if (p.args.size() != 1) return p.usage("@igt <seconds> [timeout=<n>]");
         return parse_real(p.args[0], p.s.a, p.error) && p.non_negative(p.s.a, p.args[0], "@igt seconds");
     }},
    {"@run", StepKind::run,
     [](Parser& p) {
         // The order matters: soft is recognised only as the last word, so a trailing timeout= has
         // to be removed before it.
         if (!p.take_timeout() || !p.take_soft()) return false;
         if (p.args.size() != 1) return p.usage("@run <seconds> [timeout=<n>] [soft]");
         return parse_real(p.args[0], p.s.a, p.error) && p.non_negative(p.s.a, p.args[0], "@run seconds");
     }},
    {"@goto", StepKind::go_to,
     [](Parser& p) {
         if (!p.take_timeout() || !p.take_soft()) return false;
         if (p.args.size() != 2 && p.args.size() != 3)
             return p.usage("@goto <x> <z> [<r>] [soft] [timeout=<n>]");
         // The default radius. Here c is the radius and b is z, unlike in @pos, where b is y, c is
         // z and d is the radius.
         p.s.c = 60.0;
         if (!parse_real(p.args[0], p.s.a, p.error) || !parse_real(p.args[1], p.s.b, p.error)) return false;
         if (p.args.size() == 3) {
             // The message of parse_real is dropped so that a malformed radius and a radius of 0
             // or less give the same text.
             std::string ignored;
             if (!parse_real(p.args[2], p.s.c, ignored) || !(p.s.c > 0))
                 return p.error = "@goto radius must be > 0", false;
         }
         return true;
     }},
    {"@mash", StepKind::mash,
     [](Parser& p) {
         if (!p.take_timeout()) return false;
         if (p.args.size() != 4) return p.usage("@mash <keys> <period_ms> area|world <id> [timeout=<ms>]");
         std::string what = lower(p.args[2]);
         if (what != "area" && what != "world")
             return p.usage("@mash <keys> <period_ms> area|world <id> [timeout=<ms>]");
         // The runner reads this word to decide whether to compare the area or the world.
         p.s.text = what;
         p.s.id = p.args[3];
         return parse_buttons(p.args[0], p.s.buttons, p.error) && parse_real(p.args[1], p.s.a, p.error) &&
                resolve_region_id(p.args[3], what == "area", p.regions, p.s.guid, p.error);
     }},
    {"@mashuntil", StepKind::mashuntil,
     [](Parser& p) {
         const char* u = "@mashuntil <keys> every <n> until <field> <op> <value> [timeout=<n>]";
         if (!p.take_timeout()) return false;
         // Seven words remain after the timeout is taken: in "@mashuntil A every 10 until health <
         // 50" they are A, every, 10, until, health, < and 50.
         if (p.args.size() != 7 || lower(p.args[1]) != "every" || lower(p.args[3]) != "until")
             return p.usage(u);
         if (!parse_buttons(p.args[0], p.s.buttons, p.error) || !parse_count(p.args[2], p.s.count, p.error))
             return false;
         // The runner holds the buttons for the first 4 frames of each interval, so 5 is the
         // smallest value that leaves a released frame between presses. It also keeps the runner's
         // modulo away from 0.
         if (p.s.count < 5) return p.error = "@mashuntil interval must be at least 5 frames", false;
         return parse_condition(p.args[4], p.args[5], p.args[6], p.regions, p.s, p.error);
     }},
    {"@assert", StepKind::assert_,
     [](Parser& p) {
         if (p.args.size() != 3) return p.usage("@assert <field> <op> <value>");
         return parse_condition(p.args[0], p.args[1], p.args[2], p.regions, p.s, p.error);
     }},
    {"@timeout", StepKind::timeout, [](Parser& p) { return one_count(p, "@timeout <n>"); }},
    {"@sleep", StepKind::sleep,
     [](Parser& p) {
         if (p.args.size() != 1) return p.usage("@sleep <ms>");
         return parse_real(p.args[0], p.s.a, p.error) && p.non_negative(p.s.a, p.args[0], "@sleep ms");
     }},
    {"@at", StepKind::at,
     [](Parser& p) {
         if (p.args.size() != 1) return p.usage("@at <ms since the start>");
         return parse_real(p.args[0], p.s.a, p.error) && p.non_negative(p.s.a, p.args[0], "@at ms");
     }},
    {"@origin", StepKind::origin, [](Parser& p) { return p.args.empty() ? true : p.usage("@origin"); }},
    {"@loaded", StepKind::loaded,
     [](Parser& p) {
         const char* u = "@loaded [<quiet_ms>] [draws=<n>] [timeout=<ms>]";
         if (!p.take_timeout()) return false;
         // The quiet time in ms when none is given; a count of 0 below means no draw threshold.
         p.s.a = 2000.0;
         p.s.count = 0;
         for (size_t i = 0; i < p.args.size();) {
             // Takes draws=<n> from any position, so that at most the quiet time is left for the
             // check after the loop. If it is repeated, the last one counts.
             if (lower(p.args[i]).rfind("draws=", 0) == 0) {
                 if (!parse_count(p.args[i].substr(6), p.s.count, p.error)) return false;
                 p.args.erase(p.args.begin() + long(i));
             } else
                 ++i;
         }
         if (p.args.size() > 1) return p.usage(u);
         if (p.args.size() == 1)
             return parse_real(p.args[0], p.s.a, p.error) &&
                    p.non_negative(p.s.a, p.args[0], "@loaded quiet ms");
         return true;
     }},
    {"@rate", StepKind::rate,
     [](Parser& p) {
         if (p.args.size() != 1) return p.usage("@rate <hz>");
         if (!parse_real(p.args[0], p.s.a, p.error)) return false;
         if (p.s.a < 0 || p.s.a > 10000)
             return p.error = "@rate hz must be 0 (real clock) or 1..10000, got '" + p.args[0] + "'", false;
         return true;
     }},
    {"@warp", StepKind::warp,
     [](Parser& p) {
         if (p.args.size() != 2) return p.usage("@warp <world> <area>");
         // The world goes to s.world and the area to s.guid; run_warp reads them from there, while
         // @area and @world both use s.guid.
         p.s.id = p.args[0], p.s.id2 = p.args[1];
         return resolve_region_id(p.args[0], false, p.regions, p.s.world, p.error) &&
                resolve_region_id(p.args[1], true, p.regions, p.s.guid, p.error);
     }},
    {"@shot", StepKind::shot,
     [](Parser& p) {
         if (p.args.size() != 1) return p.usage("@shot <name>");
         p.s.text = p.args[0];
         return true;
     }},
    {"@hash", StepKind::hash, [](Parser& p) { return p.s.text = rest_after(p.line, 1), true; }},
    {"@log", StepKind::log,
     [](Parser& p) {
         p.s.text = rest_after(p.line, 1);
         return p.s.text.empty() ? (p.error = "@log needs text", false) : true;
     }},
    {"@pass", StepKind::pass, [](Parser& p) { return p.args.empty() ? true : p.usage("@pass"); }},
    {"@end", StepKind::pass, [](Parser& p) { return p.args.empty() ? true : p.usage("@end"); }},
    {"@fail", StepKind::fail, [](Parser& p) { return p.s.text = rest_after(p.line, 1), true; }},
    {"@grant", StepKind::grant,
     [](Parser& p) {
         if (p.args.empty() || p.args.size() > 3) return p.usage("@grant <item|all> [<amount> [<capacity>]]");
         std::string item = lower(p.args[0]);
         // Underscores are ignored in the item word, so "1_2" reads as 12.
         item.erase(std::remove(item.begin(), item.end(), '_'), item.end());
         // -1 stays in place for "all" and is what the runner passes on as the item in that case.
         int64_t n = -1;
         std::string ignored;
         // parse_count would take a hex number, so the 0x prefix is refused separately; item
         // numbers are decimal here.
         if (item != "all" && (!parse_count(item, n, ignored) || n > 40 || item.rfind("0x", 0) == 0))
             return p.error = "unknown item '" + p.args[0] + "' (give an item number 0..40 or all)", false;
         p.s.count = n;
         p.s.text = p.args[0];
         p.s.a = 1.0;
         if (p.args.size() >= 2 && !parse_real(p.args[1], p.s.a, p.error)) return false;
         // The capacity follows the amount unless it is given: "@grant 3 50" stores amount 50 and
         // capacity 50.
         p.s.b = p.s.a;
         if (p.args.size() == 3 && !parse_real(p.args[2], p.s.b, p.error)) return false;
         return true;
     }},
    {"@give", StepKind::give,
     [](Parser& p) {
         if (p.args.size() != 2) return p.usage("@give <item> <amount>");
         std::string ignored;
         // The test for a leading digit refuses a sign or a leading point, which parse_real alone
         // would accept.
         if (!(p.args[0][0] >= '0' && p.args[0][0] <= '9') || !parse_real(p.args[0], p.s.a, ignored) ||
             p.s.a < 0 || p.s.a > 40)
             return p.error = "@give: unknown item '" + p.args[0] + "'", false;
         return parse_real(p.args[1], p.s.b, p.error);
     }},
    {"@call", StepKind::call,
     [](Parser& p) {
         if (p.args.empty() || p.args.size() > 7)
             return p.usage("@call <offset> [<arg>...] (up to 6 arguments)");
         // Skips the keyword and the offset, so text holds only the arguments and is empty for a
         // call without any. The offset is decimal unless it is written with 0x.
         p.s.text = rest_after(p.line, 2);
         return parse_count(p.args[0], p.s.count, p.error);
     }},
    {"@objs", StepKind::objs,
     [](Parser& p) {
         if (p.args.empty()) return p.usage("@objs <class>...");
         return p.s.text = rest_after(p.line, 1), true;
     }},
    {"@probe", StepKind::probe,
     [](Parser& p) {
         // Both paths stay in one string; the runner cuts it at the first space.
         return p.args.size() == 2 ? (p.s.text = rest_after(p.line, 1), true)
                                   : p.usage("@probe <in-file> <out-file>");
     }},
    {"@rays", StepKind::rays,
     [](Parser& p) {
         return p.args.size() == 2 ? (p.s.text = rest_after(p.line, 1), true)
                                   : p.usage("@rays <in-file> <out-file>");
     }},
    {"@peek", StepKind::peek,
     [](Parser& p) {
         return p.args.size() == 2 ? (p.s.text = rest_after(p.line, 1), true)
                                   : p.usage("@peek <in-file> <out-file>");
     }},
    {"@poke", StepKind::poke,
     [](Parser& p) {
         return p.args.size() == 1 ? (p.s.text = p.args[0], true) : p.usage("@poke <in-file>");
     }},
    {"@watch", StepKind::watch,
     [](Parser& p) {
         if (p.args.empty() || p.args.size() > 2) return p.usage("@watch on [vely|posy|both] | @watch off");
         std::string w = lower(p.args[0]);
         if (w != "on" && w != "off")
             return p.error = "@watch: expected on or off, got '" + p.args[0] + "'", false;
         p.s.text = w;
         // The mode number for the runner: 1 for vely, 2 for posy, 3 for both, which is also the
         // default for a plain "@watch on".
         p.s.count = 3;
         if (p.args.size() == 2) {
             std::string m = lower(p.args[1]);
             // 0 serves only as the mark of an unknown word.
             p.s.count = m == "vely" ? 1 : m == "posy" ? 2 : m == "both" ? 3 : 0;
             if (!p.s.count)
                 return p.error = "@watch on: expected vely, posy or both, got '" + p.args[1] + "'", false;
         }
         return true;
     }},
};

} // namespace

// Builds a mask from names joined by '+', in any case: "zl+R" gives 256 | 128 = 384. Naming a
// button twice changes nothing. On failure the mask may hold the names read so far, so callers
// must not use it.
bool parse_buttons(const std::string& word, uint64_t& mask, std::string& error) {
    mask = 0;
    size_t b = 0;
    while (true) {
        size_t e = word.find('+', b);
        std::string part = upper(word.substr(b, e == std::string::npos ? std::string::npos : e - b));
        // Catches an empty word as well as "A+", "+A" and "A++B".
        if (part.empty()) return error = "empty button name in '" + word + "'", false;
        const Named* n = find_named(std::begin(kButtons), std::end(kButtons), part);
        // Quotes the name as it was typed, not the upper-case copy.
        if (!n) return error = "unknown button '" + word.substr(b, part.size()) + "'", false;
        mask |= 1ull << n->value;
        if (e == std::string::npos) return true;
        b = e + 1;
    }
}

// line must be the text that words was split from, since some handlers take their text from line.
// Steps are appended only after the whole line has parsed, so a failing line leaves the list as it
// was.
bool parse_script_line(const std::string& line, const std::vector<std::string>& words,
                       const RegionTable* regions, std::vector<ScriptStep>& steps, std::string& error) {
    if (words.empty()) return true;
    const std::string& first = words[0];
    ScriptStep s;
    // A leading digit marks the shorthand: "30" waits 30 frames, and "30:A+B/6" becomes two steps,
    // a wait of 30 and a press of A+B for 6 frames.
    if (first[0] >= '0' && first[0] <= '9') {
        size_t colon = first.find(':');
        if (colon == std::string::npos) {
            if (words.size() != 1) return error = "wrong number of arguments, expected: <n>", false;
            s.kind = StepKind::wait;
            if (!parse_count(first, s.count, error)) return false;
            steps.push_back(s);
            return true;
        }
        if (words.size() != 1) return error = "wrong number of arguments, expected: <n>:<keys>[/<h>]", false;
        ScriptStep wait = s, press = s;
        wait.kind = StepKind::wait;
        if (!parse_count(first.substr(0, colon), wait.count, error)) return false;
        std::string keys = first.substr(colon + 1);
        size_t slash = keys.find('/');
        press.kind = StepKind::press;
        // The press length when no "/<h>" is given.
        press.count = 4;
        if (slash != std::string::npos) {
            if (!parse_count(keys.substr(slash + 1), press.count, error)) return false;
            keys.resize(slash);
        }
        if (!parse_buttons(keys, press.buttons, error)) return false;
        // Pushed only now, so that a bad button name cannot leave the wait behind on its own.
        steps.push_back(wait);
        steps.push_back(press);
        return true;
    }
    std::string keyword = lower(first);
    for (const Command& c : kCommands) {
        if (keyword != c.keyword) continue;
        s.kind = c.kind;
        // The handler writes into the local s; if it fails, the half-filled step is simply
        // dropped.
        Parser p{line, std::vector<std::string>(words.begin() + 1, words.end()), regions, s, error};
        if (!c.handler(p)) return false;
        steps.push_back(s);
        return true;
    }
    error = "unknown keyword '" + first + "'";
    return false;
}

// Line numbers in errors and steps count from 1 within the text passed in, and blank or comment
// lines count too.
bool parse_script(const std::string& text_in, const std::string& name, const RegionTable* regions,
                  std::vector<ScriptStep>& steps, std::string& error) {
    std::string text = text_in;
    // Drops a UTF-8 byte order mark, which would otherwise become part of the first keyword.
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    std::vector<ScriptStep> out;
    int line_no = 0;
    for (size_t pos = 0; pos < text.size();) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = trim(text.substr(pos, nl - pos));
        pos = nl + 1;
        ++line_no;
        if (line.empty()) continue;
        std::vector<std::string> words = split_blanks(line);
        std::string keyword = lower(words[0]);
        // The text of @log and @fail may contain '#'. On other lines '#' starts a comment even
        // inside a word, so "@shot a#1" takes the name "a".
        if (keyword != "@log" && keyword != "@fail") {
            size_t hash = line.find('#');
            if (hash != std::string::npos) line = trim(line.substr(0, hash));
            if (line.empty()) continue;
            words = split_blanks(line);
        }
        // One line can add two steps through the shorthand, so the new ones are found by index and
        // all get this line's number and text.
        size_t before = out.size();
        std::string message;
        if (!parse_script_line(line, words, regions, out, message)) {
            error = name + ":" + std::to_string(line_no) + ": " + message;
            return false;
        }
        for (size_t i = before; i < out.size(); ++i)
            out[i].line = line_no, out[i].line_text = line;
    }
    // Reached only without errors; a failure further up returns with steps unchanged.
    steps.insert(steps.end(), out.begin(), out.end());
    return true;
}

bool load_script_file(const std::string& path, const RegionTable* regions, std::vector<ScriptStep>& steps,
                      std::string& error) {
    std::string text;
    return read_text_file(path, text, error) && parse_script(text, path, regions, steps, error);
}

} // namespace zelk::tt
