#pragma once
// A test case whose modules are made on lavapipe with the validation layer on; any message of
// the layer fails the case.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gfx/nvn/shaders/shader_modules.h"
#include "gfx/nvn/shaders/stage_modules.h"
#include "support/gpu_harness.h"

namespace shader_test {

// A geometry stage that reads a varying at location 2 but does not pass it on: the stage the
// copy-through variant is made for.
inline constexpr const char* kGeometryReadsExtra = R"(#version 450
layout(triangles) in;
layout(triangle_strip, max_vertices = 3) out;
layout(location = 2) in vec4 extra[];
void main() {
    gl_Position = gl_in[0].gl_Position; EmitVertex();
    gl_Position = gl_in[1].gl_Position; EmitVertex();
    gl_Position = gl_in[2].gl_Position; EmitVertex();
    EndPrimitive();
})";

class ModuleDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string reason;
        gpu = qorn_test::GpuHarness::open(&reason);
        ASSERT_TRUE(gpu) << reason;
        zelk::nvn::set_module_device(
            {gpu->device().device, gpu->device().shader_float64, gpu->device().shader_atomic_float_add});
    }
    void TearDown() override {
        if (gpu) {
            // The module caches would outlive the device, and the layer's report of them at its
            // destruction would come after the count below is read.
            zelk::nvn::release_shader_modules();
            EXPECT_EQ(gpu->messages(), 0u) << gpu->first_message();
        }
    }
    std::unique_ptr<qorn_test::GpuHarness> gpu;
};

} // namespace shader_test
