/*
 * Reads a whole file into a string and cuts a line into words; both treat the text as plain bytes.
 */
#include "tt/text_file.h"

#include <cstdio>

namespace zelk::tt {

bool read_text_file(const std::string& path, std::string& text, std::string& error) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return error = "cannot open " + path, false;
    text.clear();
    char block[4096];
    // A zero count ends the loop at the end of the file and on a failure alike, so ferror then
    // tells them apart.
    for (size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;)
        text.append(block, n);
    bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad) return error = "cannot read " + path, false;
    return true;
}

std::vector<std::string> split_blanks(const std::string& line) {
    std::vector<std::string> out;
    auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    for (size_t i = 0; i < line.size();) {
        while (i < line.size() && blank(line[i]))
            ++i;
        size_t b = i;
        while (i < line.size() && !blank(line[i]))
            ++i;
        // Trailing blanks leave i equal to b and add no empty word.
        if (i > b) out.push_back(line.substr(b, i - b));
    }
    return out;
}

} // namespace zelk::tt
