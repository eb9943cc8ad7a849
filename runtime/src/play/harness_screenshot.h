#pragma once
// The screenshot provider play start hands the test harness: a script's shot becomes a request
// on the live renderer.
namespace zelk::play {

// Deletes an earlier file of that path, waits (at most about a second) while the renderer still
// holds an earlier request, then requests this one. False without a renderer or a path.
bool harness_screenshot(const char* path, void* user);
// The play host's screenshot: the same request; a name containing "nvntrace_" also asks the GPU
// back end, when it is up, to trace the next frame's command stream.
bool host_screenshot(const char* path);

} // namespace zelk::play
