#pragma once
// The game's vi-layer HDR calls answered by the output side: its content luminance is stored in
// the output state, and its HDR queries are answered from that state.
namespace zelk::gfx {

// Hands the bodies to the SDK replacements; called once before they are installed.
void register_vi_hdr_bodies();

} // namespace zelk::gfx
