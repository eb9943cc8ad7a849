/*
 * Checks the JSON arguments of a command against tables of shapes and returns them as a list in
 * the order of the specs. read_command_args passes the arguments it finds to decode_shape, which
 * checks plain values itself, calls itself for list items and leaves records to decode_record,
 * which calls back for the fields. The first failure ends the work and travels back as text,
 * gaining the item index or field name at each level it passes.
 */
#include "command_args.h"

#include <limits>

#include "text.h"

namespace tervalis {

namespace {

// The third column is JSON text, parsed when the member is absent, so a text default carries its
// own quotes. Each setting has one, so an empty object decodes to a complete record.
const Field kConfigFields[] = {
    {"repo_dir", &kTextShape, "\"\""},
    {"dump_dir", &kTextShape, "\"\""},
    {"game_dir", &kTextShape, "\"\""},
    {"jobs", &kU32Shape, "0"},
    {"minimize_on_play", &kBoolShape, "false"},
    {"skip_update_check", &kBoolShape, "false"},
    {"runner", &kTextShape, "\"\""},
    {"lang", &kTextShape, "\"\""},
    {"game_art", &kBoolShape, "false"},
    {"build_pipelines", &kBoolShape, "false"},
    {"pipelines_driver", &kTextShape, "\"\""},
    {"pipelines_cold_log", &kU64Shape, "0"},
    {"mods_browse", &kBoolShape, "false"},
    {"mods_registry", &kTextShape, "\"\""},
};

// No defaults, so an edit must name all four fields. The order of a field table matters as well,
// since a record may arrive as a plain list matched by position.
const Field kEditFields[] = {
    {"file", &kTextShape}, {"section", &kTextShape}, {"key", &kTextShape}, {"value", &kTextShape}};

const Field kReleaseFields[] = {
    {"version", &kTextShape},    {"name", &kTextShape},      {"notes", &kTextShape}, {"page", &kTextShape},
    {"asset_name", &kTextShape}, {"asset_url", &kTextShape}, {"size", &kU64Shape},   {"sha256", &kTextShape},
};

const Field kPickFields[] = {{"rel", &kTextShape}, {"name", &kTextShape}};

// The final true lets null through before the kind is checked.
const Shape kNullableU64Shape{Kind::U64, "an unsigned integer or null", nullptr, {}, true};

// The nullable fields default to null, so leaving one out and sending null give the same result;
// the others must be present.
const Field kBrowseItemFields[] = {
    {"source", &kTextShape},
    {"id", &kTextShape},
    {"gamebanana_id", &kNullableTextShape, "null"},
    {"name", &kTextShape},
    {"author", &kTextShape},
    {"version", &kNullableTextShape, "null"},
    {"category", &kNullableTextShape, "null"},
    {"summary", &kTextShape},
    {"thumbnail_url", &kNullableTextShape, "null"},
    {"page_url", &kTextShape},
    {"updated_at", &kU64Shape},
    {"downloads", &kNullableU64Shape, "null"},
    {"likes", &kNullableU64Shape, "null"},
    {"views", &kNullableU64Shape, "null"},
};

const Field kBrowseFileFields[] = {
    {"id", &kTextShape},
    {"name", &kTextShape},
    {"url", &kTextShape},
    {"size_bytes", &kU64Shape},
    {"sha256", &kNullableTextShape, "null"},
    {"description", &kNullableTextShape, "null"},
    {"added_at", &kU64Shape},
};

// The list shapes further down point at these two for their items.
const Shape kEditShape{Kind::Record, "a settings edit", nullptr, kEditFields};
const Shape kPickShape{Kind::Record, "a pick", nullptr, kPickFields};

// Names a refused value for an error message. Plain values are shown, while lists and objects are
// named only by kind, which keeps the message short.
std::string describe(const ojson& v) {
    switch (v.type()) {
    case ojson::value_t::null:
        return "null";
    case ojson::value_t::boolean:
        return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case ojson::value_t::number_integer:
        return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case ojson::value_t::number_unsigned:
        return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case ojson::value_t::number_float:
        return "floating point `" + v.dump() + "`";
    case ojson::value_t::string:
        return "string " + compact_json(v);
    case ojson::value_t::array:
        return "a list";
    case ojson::value_t::object:
        return "an object";
    default:
        return "a value";
    }
}

// The shape's expected text completes the sentence: 3 given for a boolean reads "invalid type:
// integer `3`, expected a boolean".
Result<ojson> wrong(const Shape& shape, const ojson& v) {
    return Result<ojson>::failure("invalid type: " + describe(v) + ", expected " + shape.expected);
}

// Takes a record either as an object, matched by name, or as a list, matched by position in the
// field table. The result holds only the table's fields.
Result<ojson> decode_record(const Shape& shape, const ojson& value) {
    ojson out = ojson::object();
    if (value.is_array()) {
        // Defaults do not apply to the list form, so the length must match exactly. A pick given
        // as one item fails with "invalid length 1, expected a pick of 2 fields".
        if (value.size() != shape.fields.size())
            return Result<ojson>::failure("invalid length " + std::to_string(value.size()) + ", expected " +
                                          shape.expected + " of " + std::to_string(shape.fields.size()) +
                                          " fields");
        for (size_t i = 0; i < shape.fields.size(); ++i) {
            auto member = decode_shape(*shape.fields[i].shape, value[i]);
            if (!member)
                return Result<ojson>::failure("field `" + std::string(shape.fields[i].name) +
                                              "`: " + member.error());
            out[shape.fields[i].name] = std::move(member.value());
        }
        return out;
    }
    if (!value.is_object()) return wrong(shape, value);
    const std::vector<std::string> repeats = repeated_members(value);
    // Walking the table rather than the input means that unknown members are dropped without an
    // error, and so are repeats of them; only a repeated known field is refused.
    for (const Field& field : shape.fields) {
        for (const std::string& r : repeats)
            if (r == field.name) return Result<ojson>::failure("duplicate field `" + r + "`");
        const auto it = value.find(field.name);
        if (it == value.end()) {
            if (!field.default_json)
                return Result<ojson>::failure("missing field `" + std::string(field.name) + "`");
            // The default is not passed through decode_shape, so the text in the table must
            // already be valid JSON that fits the field's shape.
            out[field.name] = ojson::parse(field.default_json);
            continue;
        }
        // A default replaces an absent member, not a null one: null for `jobs` fails here, because
        // its shape is not nullable.
        auto member = decode_shape(*field.shape, *it);
        if (!member)
            return Result<ojson>::failure("field `" + std::string(field.name) + "`: " + member.error());
        out[field.name] = std::move(member.value());
    }
    return out;
}

} // namespace

// These shapes are defined after the tables that use them, which works because the tables store
// only their addresses.
const Shape kTextShape{Kind::Text, "a string"};
const Shape kBoolShape{Kind::Bool, "a boolean"};
const Shape kU32Shape{Kind::U32, "an unsigned 32-bit integer"};
const Shape kU64Shape{Kind::U64, "an unsigned 64-bit integer"};
const Shape kNullableTextShape{Kind::Text, "a string or null", nullptr, {}, true};
const Shape kTextListShape{Kind::List, "a list of strings", &kTextShape};
const Shape kConfigShape{Kind::Record, "the launcher settings", nullptr, kConfigFields};
const Shape kEditListShape{Kind::List, "a list of settings edits", &kEditShape};
const Shape kReleaseShape{Kind::Record, "a release", nullptr, kReleaseFields};
const Shape kPickListShape{Kind::List, "a list of picks", &kPickShape};
const Shape kBrowseItemShape{Kind::Record, "a mod item", nullptr, kBrowseItemFields};
const Shape kBrowseFileShape{Kind::Record, "a mod file", nullptr, kBrowseFileFields};

// Returns a checked copy of the value, or the reason it does not fit. Lists and records recurse as
// deep as their shapes go.
Result<ojson> decode_shape(const Shape& shape, const ojson& value) {
    // Must come before the switch, where the type checks would refuse null.
    if (shape.nullable && value.is_null()) return ojson(nullptr);
    switch (shape.kind) {
    case Kind::Text:
        if (!value.is_string()) return wrong(shape, value);
        return ojson(sanitize_utf8(value.get<std::string>()));
    case Kind::Bool:
        if (!value.is_boolean()) return wrong(shape, value);
        return value;
    case Kind::U32:
    case Kind::U64: {
        // Parsed JSON stores only whole numbers without a minus sign as unsigned, so -1 and 2.0
        // are both refused here.
        if (!value.is_number_unsigned()) return wrong(shape, value);
        const uint64_t n = value.get<uint64_t>();
        // 4294967295 still passes as a 32-bit value, while 4294967296 is reported as an invalid
        // value rather than an invalid type.
        if (shape.kind == Kind::U32 && n > std::numeric_limits<uint32_t>::max())
            return Result<ojson>::failure("invalid value: integer `" + std::to_string(n) + "`, expected " +
                                          shape.expected);
        return ojson(n);
    }
    case Kind::List: {
        if (!value.is_array()) return wrong(shape, value);
        ojson out = ojson::array();
        for (size_t i = 0; i < value.size(); ++i) {
            auto item = decode_shape(*shape.item, value[i]);
            // Messages nest from the outside in: a bad key in the third edit starts with "item 2:
            // field `key`: ", as items count from 0.
            if (!item) return Result<ojson>::failure("item " + std::to_string(i) + ": " + item.error());
            out.push_back(std::move(item.value()));
        }
        return out;
    }
    case Kind::Record:
        return decode_record(shape, value);
    }
    // The cases above all return, so only a kind that none of them handles gets here.
    return wrong(shape, value);
}

// On success the result has one entry for each spec, in the same order, so a caller can pick
// arguments by position.
Result<CommandArgs> read_command_args(std::string_view command, std::span<const ArgSpec> specs,
                                      const ojson& args) {
    CommandArgs out;
    const std::string name(command);
    // A repeated argument is refused as a repeated record member is: which of
    // the two was meant cannot be known.
    if (const std::vector<std::string> repeats = repeated_members(args); !repeats.empty())
        return Result<CommandArgs>::failure(
            format_message("invalid args `{}` for command `{}`: duplicate field `{}`",
                           {repeats.front(), name, repeats.front()}));
    for (const ArgSpec& spec : specs) {
        // Arguments that are not an object count as having no keys, so a command with only
        // optional arguments accepts null in their place.
        const auto it = args.is_object() ? args.find(spec.name) : args.end();
        // For an optional argument null means absent. A required one goes on to decode_shape with
        // its null, which passes only if its shape is nullable.
        if (it == args.end() || (!spec.required && it->is_null())) {
            if (spec.required)
                return Result<CommandArgs>::failure(
                    format_message("command {} missing required key {}", {name, spec.name}));
            // The null entry holds the place of the missing argument, so those after it keep their
            // positions.
            out.emplace_back(nullptr);
            continue;
        }
        auto value = decode_shape(*spec.shape, *it);
        if (!value)
            return Result<CommandArgs>::failure(
                format_message("invalid args `{}` for command `{}`: {}", {spec.name, name, value.error()}));
        out.push_back(std::move(value.value()));
    }
    return out;
}

} // namespace tervalis
