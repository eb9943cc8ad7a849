#pragma once
// SDK-symbol replacements: chosen SDK functions answered by host code. 
// 
namespace zelk {

// Once per process, after the movie and video-decoder replacements.
void install_sdk_hooks();

} // namespace zelk
