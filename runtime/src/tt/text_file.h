#pragma once
// Text helpers of the harness's readers: whole-file reads with their error texts, and cutting
// a line into blank-separated words.
#include <string>
#include <vector>

namespace zelk::tt {

// Reads the whole file in 4096-byte blocks; false with "cannot open " / "cannot read " + path.
bool read_text_file(const std::string& path, std::string& text, std::string& error);
// Words separated by runs of space, tab, line feed, vertical tab, form feed or carriage return.
std::vector<std::string> split_blanks(const std::string& line);

} // namespace zelk::tt
