/*
 * Parses JSON into an ordered document while noting repeated member names inside the object that
 * repeats them. parse_json_marking_repeats first runs check_json_text over the raw text, then lets
 * the library feed its events to MarkingSax, which keeps a stack of the open containers and hangs
 * each new value on the top one. repeated_members later reads the notes back from a single object.
 */
#include "json_read.h"

#include <set>

namespace tervalis {
namespace {

// Builds the document like the library's own DOM parser and records each
// member name that an object already holds.
class MarkingSax {
  public:
    explicit MarkingSax(ojson& root) : root_(root) {}

    bool null() { return put(ojson(nullptr)); }
    bool boolean(bool v) { return put(ojson(v)); }
    bool number_integer(ojson::number_integer_t v) { return put(ojson(v)); }
    bool number_unsigned(ojson::number_unsigned_t v) { return put(ojson(v)); }
    bool number_float(ojson::number_float_t v, const std::string&) { return put(ojson(v)); }
    bool string(std::string& v) { return put(ojson(std::move(v))); }
    bool binary(ojson::binary_t& v) { return put(ojson::binary(std::move(v))); }
    bool start_object(std::size_t) {
        ojson* made = place(ojson::object());
        stack_.push_back({made, {}, {}});
        return true;
    }
    bool key(std::string& k) {
        Frame& f = stack_.back();
        // For {"a":1,"a":2} the second "a" fails to insert, so "a" joins the hidden list and its
        // value ends up as 2. A name written three times is listed twice.
        if (!f.seen.insert(k).second) {
            ojson& list = (*f.value)[kRepeatedMembers];
            if (!list.is_array()) list = ojson::array();
            list.push_back(k);
        }
        f.key = std::move(k);
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        ojson* made = place(ojson::array());
        stack_.push_back({made, {}, {}});
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        // Returning false ends the parse; the text kept here is what parse_json_marking_repeats
        // reports.
        error_ = json_problem_text(e);
        return false;
    }

    const std::string& error() const { return error_; }

  private:
    struct Frame {
        // Points into the parent container. It stays valid because a parent gains members only
        // after its open child has been popped; adding to the parent earlier could move the child.
        ojson* value;
        std::string key;
        std::set<std::string> seen;
    };

    bool put(ojson v) {
        place(std::move(v));
        return true;
    }
    // Stores the value and returns its final address, which the start events need for the new
    // frame. With an empty stack the value is the document itself.
    ojson* place(ojson v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Frame& f = stack_.back();
        if (f.value->is_array()) {
            f.value->push_back(std::move(v));
            return &f.value->back();
        }
        ojson& slot = (*f.value)[f.key]; // a repeat keeps the last value, as the usual parser does
        slot = std::move(v);
        return &slot;
    }

    ojson& root_;
    std::vector<Frame> stack_;
    std::string error_;
};

} // namespace

std::string json_problem_text(const std::exception& e) {
    std::string what = e.what();
    // Turns "[json.exception.parse_error.101] parse error" into "parse error".
    if (what.rfind("[json.exception.", 0) == 0) {
        const size_t close = what.find("] ");
        if (close != std::string::npos) what.erase(0, close + 2);
    }
    return what;
}

// Brackets inside strings do not count, hence the tracking of quotes and escapes. Level 64 passes
// and level 65 is refused. A stray closing bracket leaves depth at 0 instead of wrapping it round,
// and is left for the parser to report.
Status check_json_text(std::string_view text) {
    size_t depth = 0;
    bool in_string = false, escaped = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\0') return Status::failure("a NUL byte at offset " + std::to_string(i));
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth)
                return Status::failure("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return {};
}

Result<ojson> parse_json_marking_repeats(std::string_view text) {
    if (const Status ok = check_json_text(text); !ok) return Result<ojson>::failure(ok.error());
    ojson root;
    MarkingSax sax(root);
    const bool ok = ojson::sax_parse(text.begin(), text.end(), &sax);
    if (!ok) return Result<ojson>::failure(sax.error().empty() ? "not JSON" : sax.error());
    return root;
}

std::vector<std::string> repeated_members(const ojson& object) {
    std::vector<std::string> out;
    if (!object.is_object()) return out;
    const auto it = object.find(kRepeatedMembers);
    if (it == object.end() || !it->is_array()) return out;
    for (const ojson& name : *it)
        out.push_back(name.get<std::string>());
    return out;
}

std::string compact_json(const ojson& value) {
    // Without the replace handler, dump throws on invalid UTF-8.
    return value.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

} // namespace tervalis
