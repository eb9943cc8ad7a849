/*
 * Keeps the rounding switch in a function-local static, so later configuration changes have no
 * effect.
 */
#include "services/audren/Dsp/dsp_math.h"

#include "core/config.h"

namespace zelk::audren {

bool dsp_fast_round() {
    static const bool fast = get_bool("audio", "dsp_fast_round", true);
    return fast;
}

} // namespace zelk::audren
