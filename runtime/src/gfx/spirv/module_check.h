#pragma once
// The checks a SPIR-V module passes before any driver sees it. Drivers trust the header: a bound
// of 0x7FFFFFFF from a damaged file made one allocate for that many ids and crash while building
// a pipeline, at every start. Checked here: the header fields, the id bound against the format's
// limit, every instruction's length, and the result ids of declarations against the bound.
#include "gfx/spirv/spirv_words.h"

#include <string>

namespace zelk::gfx::spirv {

// The most ids a module may declare (the format's universal limit).
inline constexpr uint32_t kMaxIdBound = 0x3FFFFF;

// False with the reason ("id bound 2147483647 is past the limit of 4194303") for a module that
// must not reach a driver.
bool check_module(WordSpan words, std::string* error);

} // namespace zelk::gfx::spirv
