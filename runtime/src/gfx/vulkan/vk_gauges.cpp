// The live-object gauges of the vk family, each a function-local static made on first use.
#include "gfx/vulkan/vk_gauges.h"

namespace zelk::gfx {

// Hands out the process's Vulkan gauges, one accessor per gauge, and each call to an accessor
// returns a reference to the same GaugeCounter. The string given to the constructor labels the
// gauge, so it must stay distinct from the others here. C++ makes the first call safe when several
// threads arrive together, because the static is constructed exactly once while the others wait.
GaugeCounter& vk_buffers_gauge() {
    static GaugeCounter counter("vk.buffers");
    return counter;
}
// This counter is separate from vk_buffers_gauge, and nothing here ties the two together, so code
// that tracks a buffer has to update the count and the byte total itself.
GaugeCounter& vk_buffers_bytes_gauge() {
    static GaugeCounter counter("vk.buffers.bytes");
    return counter;
}
GaugeCounter& vk_images_gauge() {
    static GaugeCounter counter("vk.images");
    return counter;
}
GaugeCounter& vk_images_bytes_gauge() {
    static GaugeCounter counter("vk.images.bytes");
    return counter;
}
GaugeCounter& vk_image_views_gauge() {
    static GaugeCounter counter("vk.image_views");
    return counter;
}
GaugeCounter& vk_memory_allocs_gauge() {
    static GaugeCounter counter("vk.memory_allocs");
    return counter;
}
GaugeCounter& vk_memory_bytes_gauge() {
    static GaugeCounter counter("vk.memory_bytes");
    return counter;
}
GaugeCounter& vk_descriptor_sets_gauge() {
    static GaugeCounter counter("vk.descriptor_sets");
    return counter;
}
GaugeCounter& vk_descriptor_pools_gauge() {
    static GaugeCounter counter("vk.descriptor_pools");
    return counter;
}
GaugeCounter& vk_descriptor_set_layouts_gauge() {
    static GaugeCounter counter("vk.descriptor_set_layouts");
    return counter;
}
GaugeCounter& vk_samplers_gauge() {
    static GaugeCounter counter("vk.samplers");
    return counter;
}
GaugeCounter& vk_shader_modules_gauge() {
    static GaugeCounter counter("vk.shader_modules");
    return counter;
}
// The accessor's suffix differs from its neighbours', but the type, the lifetime and the "vk."
// label prefix are the same.
GaugeCounter& vk_pipelines_counter() {
    static GaugeCounter counter("vk.pipelines");
    return counter;
}
GaugeCounter& vk_pipeline_layouts_counter() {
    static GaugeCounter counter("vk.pipeline_layouts");
    return counter;
}
GaugeCounter& vk_command_pools_gauge() {
    static GaugeCounter counter("vk.command_pools");
    return counter;
}
GaugeCounter& vk_command_buffers_gauge() {
    static GaugeCounter counter("vk.command_buffers");
    return counter;
}
GaugeCounter& vk_fences_gauge() {
    static GaugeCounter counter("vk.fences");
    return counter;
}
GaugeCounter& vk_semaphores_gauge() {
    static GaugeCounter counter("vk.semaphores");
    return counter;
}
GaugeCounter& vk_swapchains_gauge() {
    static GaugeCounter counter("vk.swapchains");
    return counter;
}
GaugeCounter& vk_query_pools_gauge() {
    static GaugeCounter counter("vk.query_pools");
    return counter;
}

} // namespace zelk::gfx
