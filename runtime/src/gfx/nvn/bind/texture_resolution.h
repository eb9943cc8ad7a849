#pragma once
// The textures a draw or dispatch samples and writes, resolved from the bound pools and made
// ready (images, content, layouts) before its descriptors are written.
namespace zelk::nvn::be {

struct ProgLayout;

void prepare_textures(const ProgLayout* layout);

} // namespace zelk::nvn::be
