// The shapes of the page's command arguments and the one reader that checks a
// call's argument object against them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json_read.h"
#include "result.h"

namespace tervalis {

enum class Kind { Text, Bool, U32, U64, List, Record };

struct Field;

struct Shape {
    Kind kind;
    const char* expected;            // "a string", "a boolean", ... for problem texts
    const Shape* item = nullptr;     // List: the shape of every item
    std::span<const Field> fields{}; // Record: members in declared order
    bool nullable = false;           // null is a value (and the default when missing)
};

struct Field {
    const char* name;
    const Shape* shape;
    const char* default_json = nullptr; // JSON text used when the member is missing; none: required
};

struct ArgSpec {
    const char* name;
    const Shape* shape;
    bool required = true;
};

// Basic shapes and the records the commands take.
extern const Shape kTextShape, kBoolShape, kU32Shape, kU64Shape, kNullableTextShape;
extern const Shape kTextListShape, kConfigShape, kEditListShape, kReleaseShape, kPickListShape,
    kBrowseItemShape, kBrowseFileShape;

// Decodes a value as the shape; records come back as objects with every
// member in declared order, whether they were sent as objects or as arrays.
// The failure is the reader's own description of the problem.
Result<ojson> decode_shape(const Shape& shape, const ojson& value);

// The arguments of one call in the order of the command's parameters; an
// optional argument left out or null is a JSON null.
using CommandArgs = std::vector<ojson>;

// Reads every argument in order; the first problem ends the reading with the
// router's texts ("command {} missing required key {}" and
// "invalid args `{}` for command `{}`: {}").
Result<CommandArgs> read_command_args(std::string_view command, std::span<const ArgSpec> specs,
                                      const ojson& args);

} // namespace tervalis
