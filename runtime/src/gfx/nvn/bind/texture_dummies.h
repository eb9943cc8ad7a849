#pragma once
// Dummy images for bindings that have no usable texture: one zero-filled image per numeric kind
// (float, signed, unsigned, depth) and view type, sampled in SHADER_READ_ONLY (depth:
// DEPTH_STENCIL_READ_ONLY), and storage dummies per view type and format in GENERAL. Made on
// first need outside a render pass (their clear is recorded into the frame), released at the
// back end's tear-down. Render thread only.
#include "gfx/vulkan/vk_api.h"

#include <cstdint>

namespace zelk::nvn {

struct Frame;

enum DummyKind : uint32_t { kDummyFloat = 0, kDummySint, kDummyUint, kDummyDepth, kDummyKinds };
enum DummyType : uint32_t {
    kDummy1D = 0,
    kDummy2D,
    kDummy2DArray,
    kDummyCube,
    kDummyCubeArray,
    kDummy3D,
    kDummy1DArray,
    kDummyTypes
};

// The dummy entry a binding of the view type and arrayed flag uses.
DummyType dummy_type_for(VkImageViewType type);
// Makes the entry when missing (recording its clear into the frame); false when it cannot be made.
bool make_dummy(Frame& frame, DummyKind kind, DummyType type);
// The view, null when not made yet.
VkImageView dummy_view(DummyKind kind, DummyType type);
VkImageLayout dummy_layout(DummyKind kind);
// Storage dummies in GENERAL (format 0: R8G8B8A8 unorm).
bool make_dummy_storage(Frame& frame, DummyType type, uint32_t format);
VkImageView dummy_storage_view(DummyType type, uint32_t format);
void release_dummies();

// A dummy that could not be made is tried again this many presents later (a failure is often
// short-lived, e.g. memory that frees up), not given up for the run.
inline constexpr uint32_t kDummyRetryPresents = 60;
// Whether to (re)try making a dummy now: not when it exists; else when never tried (retry 0)
// or the present counter reached its retry present (compared as a signed 32-bit difference).
bool dummy_retry_due(bool made, uint32_t retry_present, uint32_t present_counter);

} // namespace zelk::nvn
