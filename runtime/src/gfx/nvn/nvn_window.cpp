// No window builder setter is built yet, so no builder has a side entry.
#include "gfx/nvn/nvn_window.h"

namespace zelk::nvn::be {

WindowBuilderExtras window_builder_extras(uint64_t) { return {}; }

} // namespace zelk::nvn::be
