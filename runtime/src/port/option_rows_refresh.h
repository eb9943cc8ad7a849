#pragma once
// The sweep that calls the game's own Options item function on every other runtime option
// row of the remembered page after a render-quality option changed.
#include <velorecomp/ctx>

#include <atomic>
#include <cstdint>

namespace zelk {

// What the sweep reads of the Options-screen patch.
struct OptionRowsSources {
    const std::atomic<uint64_t>* remembered_page = nullptr; // guest page object, 0 until set
    const uint64_t* page_table_copy = nullptr;              // the runtime's page function table copy
    const uint64_t* item_table_copy = nullptr;      // 73 entries; entry 57 is the game's item function
    bool (*row_has_option)(uint64_t row) = nullptr; // a runtime option row for this guest item
    bool (*string_ref_ok)(uint64_t ref) = nullptr;  // accepts the {pointer, length} at ref
};
void set_option_rows_sources(const OptionRowsSources& sources);

void refresh_other_option_rows(GuestContext& ctx, uint64_t changed_row);

} // namespace zelk
