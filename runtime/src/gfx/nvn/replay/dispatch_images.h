#pragma once
// Which storage images a dispatch writes, when it writes nothing else: the compute memo, the
// compute alternate and the overlap groups decide from it. Render thread only.
#include <cstdint>
#include <string>
#include <vector>

namespace zelk::nvn {

struct ReplayState;

class Texture;
struct ProgLayout;

struct DispatchImage {
    Texture* texture = nullptr;
    uint32_t base_level = 0, base_layer = 0;
};

// Appends the storage images the layout binds; false when the layout reaches images through the
// pool arrays, binds anything but sampled textures, uniform buffers and storage images, binds a
// storage image without a usable GPU image made for storage, or binds no storage image at all.
// Entries appended before a failing binding stay in the list.
bool dispatch_storage_images(ReplayState& rs, const ProgLayout* layout, std::vector<DispatchImage>& out);

// A list of program-name prefixes as the settings give it: a space, comma or semicolon ends a
// name, empty names are dropped, the rest is lower-cased.
std::vector<std::string> program_name_tokens(const std::string& text);
// The first token that is a prefix of the name, or null.
const std::string* listed_prefix(const std::vector<std::string>& tokens, const std::string& name);

// The frame number the compute memo, alternate and overlap report go by: the presents counted
// by the GPU context.
uint64_t dispatch_frame();

// The same texture, or two textures over one GPU image.
bool same_texture_storage(const Texture* a, const Texture* b);

} // namespace zelk::nvn
