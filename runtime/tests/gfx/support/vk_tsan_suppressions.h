#pragma once
// Included once by a Vulkan test built under ThreadSanitizer: the driver and the validation
// layer are not ours and not instrumented, so reports from inside them are left out; everything
// of the runtime stays checked.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
    return "race:libVkLayer_khronos_validation.so\n"
           "race:libvulkan_lvp.so\n"
           "race:libLLVM-15.so.1\n";
}
#endif
