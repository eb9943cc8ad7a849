// Entry names of archives as UTF-8 in composed form (NFC), the form both
// archive kinds give a name in: a .7z's names are composed by its reader, so a
// .zip's are too, and a name reaches the disk the same from either.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tervalis::mods {

// The name of a .zip entry as its format says to read it: UTF-8 when the
// entry's flag says so; else the UTF-8 name of an Info-ZIP Unicode Path field
// that still belongs to the stored name; else UTF-8 when the bytes are (tools
// on Linux and macOS write it without the flag); else code page 437.
std::string zip_entry_name(std::string_view stored, bool utf8_flag,
                           std::optional<std::string_view> unicode_path_field);

// IBM code page 437, the .zip format's legacy one, as UTF-8.
std::string cp437_to_utf8(std::string_view bytes);

// UTF-8 text in its composed form; text that is not UTF-8 is given back as it is.
std::string composed_name(std::string_view utf8);

} // namespace tervalis::mods
