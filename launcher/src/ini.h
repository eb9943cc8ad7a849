// The comment-keeping INI editor of Tervalis.ini and controls.ini: the text is
// held line by line and every operation reinterprets the lines, so comments,
// order, spacing and the case of names survive each edit.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace tervalis {

struct IniDoc {
    std::vector<std::string> lines;
    std::string newline = "\n"; // "\r\n" when the parsed text held a CR LF pair
    bool trailing_newline = false;
};

IniDoc ini_parse(std::string_view text);
std::string ini_render(const IniDoc& doc);

// The section name folded to lower case, or none for other lines.
std::optional<std::string> ini_section_name(std::string_view line);
// Position of the first "=" of a key line, or none.
std::optional<size_t> ini_key_split(std::string_view line);
// Index of the last line that sets the key in the section.
std::optional<size_t> ini_find(const std::vector<std::string>& lines, std::string_view section,
                               std::string_view key);

struct IniValueText {
    std::string_view value; // the value proper, quotes included
    std::string_view rest;  // trailing white space and any inline comment
};
// Cuts a value text whose leading white space is already removed.
IniValueText ini_value_text(std::string_view text);
std::string ini_unquote(std::string_view value);

std::optional<std::string> ini_get(const IniDoc& doc, std::string_view section, std::string_view key);
// Replaces, inserts or appends the key. Refuses names that would break the
// line structure and values that could not be read back as written (after
// line breaks are removed); the document is then unchanged.
Status ini_set(IniDoc& doc, std::string_view section, std::string_view key, std::string_view value);
// Whether ini_set can store the value as it stands: no line break, and a
// form that reads back unchanged (there is none for a double quote together
// with an inline-comment marker or an edge blank: the reader has no escapes).
bool ini_value_storable(std::string_view value);

std::optional<IniDoc> ini_read_file(const std::filesystem::path& path);
// Writes "<path>.tmp" and renames it over the target.
Status ini_write_text(const std::filesystem::path& path, std::string_view bytes);

// "section.key" (both folded) to value, for keys under a named section.
std::map<std::string, std::string> ini_to_map(const std::optional<IniDoc>& doc);

} // namespace tervalis
