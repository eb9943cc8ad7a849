/*
 * Finds the row list of the remembered page and, if the changed row is in it, calls the item
 * function on the other rows that qualify. Guest pointers are checked before they are followed,
 * and the sweep ends without a message when the page or its list does not fit. Until the sources
 * are set, or after they are cleared, it does nothing.
 */
#include "port/option_rows_refresh.h"

#include "guest/memory_regions.h"

#include <cstring>
#include <mutex>

namespace zelk {
namespace {

constexpr uint64_t kRowListBegin = 0xE8, kRowListEnd = 0xF0, kRowText = 0x78;
constexpr uint64_t kMaxListBytes = 0x8000;
// Counts the two header words of the table copy, so this is slot 55 of the class.
constexpr int kItemFunction = 57;

std::mutex g_mutex;
OptionRowsSources g_sources;

bool read_u64(uint64_t address, uint64_t* out) {
    if (!mem::guest_range_mapped(address, 8)) return false;
    std::memcpy(out, reinterpret_cast<const void*>(address), 8);
    return true;
}

} // namespace

void set_option_rows_sources(const OptionRowsSources& sources) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sources = sources;
}

void refresh_other_option_rows(GuestContext& ctx, uint64_t changed_row) {
    OptionRowsSources s;
    {
        // Copies the sources so that the lock is not held during the guest calls below.
        std::lock_guard<std::mutex> lock(g_mutex);
        s = g_sources;
    }
    if (!s.remembered_page || !s.page_table_copy || !s.item_table_copy) return;
    uint64_t page = s.remembered_page->load(std::memory_order_acquire), table = 0;
    if (!page || !read_u64(page, &table)) return;
    // A live page's class pointer points past the copy's two header words; another value means the
    // address no longer holds that page.
    if (table != reinterpret_cast<uint64_t>(&s.page_table_copy[2])) return;
    uint64_t begin = 0, end = 0;
    if (!read_u64(page + kRowListBegin, &begin) || !read_u64(page + kRowListEnd, &end)) return;
    if (end <= begin || (end - begin) % 8 || end - begin > kMaxListBytes ||
        !mem::guest_range_mapped(begin, end - begin))
        return;
    bool listed = false;
    for (uint64_t slot = begin; slot < end && !listed; slot += 8) {
        uint64_t row = 0;
        listed = read_u64(slot, &row) && row == changed_row;
    }
    if (!listed) return;
    uint64_t item_function = s.item_table_copy[kItemFunction];
    for (uint64_t slot = begin; slot < end; slot += 8) {
        uint64_t row = 0;
        if (!read_u64(slot, &row) || row == changed_row) continue;
        if (!s.row_has_option || !s.row_has_option(row)) continue;
        if (!s.string_ref_ok || !s.string_ref_ok(row + kRowText)) continue;
        GuestContext saved;
        // The call may change registers, so the caller's context is put back after each row.
        std::memcpy(&saved, &ctx, sizeof saved);
        ctx.x[0] = row;
        ctx.x[8] = 0;
        call_indirect(&ctx, item_function);
        std::memcpy(&ctx, &saved, sizeof saved);
    }
}

} // namespace zelk
