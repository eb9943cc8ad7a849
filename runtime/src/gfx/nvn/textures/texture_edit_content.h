#pragma once
// The content of an ASTC texture the host edits: each level decoded, handed to the host, and
// encoded into the image's format (never cached: the edit's registry keeps it instead).
#include "gfx/nvn/textures/astc_output.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelk::nvn {
class Texture;

enum class EditOutcome { kNone, kDone, kFailed };
// kNone: no edit applies (no host, not a one-layer 2D texture, no edit named, or another
// thread's claim did not finish in time); kDone: out holds the edited content in the output
// table's layout; kFailed: error says why (the claim is given up).
EditOutcome edited_content(const Texture& texture, const TextureLayout& layout, AstcOutput kind, bool srgb,
                           const uint8_t* storage, const uint8_t* linear, size_t linear_size,
                           std::vector<uint8_t>& out, std::string& error);

} // namespace zelk::nvn
