#pragma once
// The device the pipelines are made on: set when the back end's device is up, cleared at its
// teardown (tests set their own).
namespace zelk::gfx {
struct Device;
}

namespace zelk::nvn {

void set_pipe_device(gfx::Device* device);
gfx::Device* pipe_device();

} // namespace zelk::nvn
