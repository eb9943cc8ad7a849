#pragma once
// The GPU ASTC self-test's verdict, remembered in a small text file beside the pipeline cache
// for the GPU, its driver and the runtime's build, so that only the first start after one of
// them changed runs the test again.
#include <string>

namespace zelk::nvn {

struct AstcVerdict {
    bool known = false; // the file holds a verdict for this GPU, driver and runtime
    bool passed = false;
    std::string reason; // the test's error text when it failed
};

// "astc_gpu_self_test.txt" in the folder of [nvn] pipeline_cache; empty when the pipeline cache
// has no file (then nothing is remembered).
std::string astc_verdict_path();
// gpu: the GPU and its driver as the transcoder's back end names them; the runtime's build
// string is compared too. A missing, foreign or damaged file is no verdict.
AstcVerdict read_astc_verdict(const std::string& path, const std::string& gpu);
// Written through ".tmp" and a rename; false (nothing remembered) when it cannot be written.
bool write_astc_verdict(const std::string& path, const std::string& gpu, bool passed,
                        const std::string& reason);

} // namespace zelk::nvn
