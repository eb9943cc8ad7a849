// libFuzzer over the binder transaction: the input's first byte picks the code, the rest is the
// request parcel as the game would pass it. The parcel and the transaction code run under
// AddressSanitizer (the two vi units are compiled into this target with it), so an offset read
// past the parcel is a finding, as is any crash or abort.
#include "services/vi/vi_services.h"
#include "services/vi/vi_state.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zelk::services::vi;
    static int32_t binder = [] {
        setenv("ZELK_LOG", "", 1);
        ViState& vi = ensure_vsync_state();
        std::lock_guard<std::mutex> lock(vi.mutex);
        return open_layer_slot(vi, 1);
    }();
    if (size < 1) return 0;
    const uint32_t code = data[0] % 20;
    // An exact-size heap copy, so reading one byte past the parcel is caught.
    std::vector<uint8_t> parcel(data + 1, data + size);
    uint32_t result = 0;
    std::vector<uint8_t> reply = binder_transact(binder, code, parcel.data(), parcel.size(), &result);
    if (result == 0 && reply.size() < 20) std::abort(); // every reply has its header and status
    (void)parcel_payload_offset(parcel.data(), parcel.size());
    return 0;
}
