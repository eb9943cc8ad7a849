/*
 * Works out which constant buffer slot, texture handle or storage slot a shader binding stands
 * for, and parses resources records into entries. classify_binding_name branches on the descriptor
 * type: type 6 goes to classify_uniform_slot, type 7 gets a storage slot, and for the rest the
 * name is taken apart and, if readable, usually handed to classify_texture_handle. Where a
 * buffer's name holds no number, its binding number and a per-stage offset can give the slot. The
 * parsing helpers cut what they have read off the front of a string view, so their calls must
 * follow the order of the text.
 */
#include "gfx/spirv/binding_names.h"

#include <array>

namespace zelk::gfx::spirv {

namespace {
// Numbers below this stay non-negative when they are cast to int32_t.
constexpr uint64_t kLimit = 1ull << 31;

// Per-stage offsets of the translator's binding numbers, by stage code 2..6.
constexpr std::array<int32_t, 5> kUniformHigh = {-14, 0, -28, -42, -56};
// Added to binding - 1. Stage 4 has -36, so its binding 37 is slot 0.
constexpr std::array<int32_t, 5> kUniformLow = {-18, 0, -36, -54, -72};
// Added to the binding itself: stage 5 has -48, so binding 50 is storage slot 2.
constexpr std::array<int32_t, 5> kStorage = {-16, 0, -32, -48, -64};
constexpr std::string_view kStagePrefixes[] = {"vp", "fp", "cp", "gp", "tcp", "tep"};

// A stage code outside 2..6 gets 0, the same as stage 3.
int32_t stage_offset(const std::array<int32_t, 5>& table, uint8_t stage) {
    return stage >= 2 && stage <= 6 ? table[stage - 2] : 0;
}

int digit_value(char c, bool hex) {
    if (c >= '0' && c <= '9') return c - '0';
    if (!hex) return -1;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads digits from the front of `text` (at least one, value below 2^31) and moves past them.
bool take_number(std::string_view& text, bool hex, uint32_t& value) {
    // The limit is tested after each digit, so v is below 2^31 before the next multiplication and
    // cannot overflow 64 bits. Text and value change only on success: hexadecimal 80000000 is
    // refused and stays unread.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < text.size(); ++i) {
        const int d = digit_value(text[i], hex);
        if (d < 0) break;
        v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
        if (v >= kLimit) return false;
    }
    if (i == 0) return false;
    value = static_cast<uint32_t>(v);
    text.remove_prefix(i);
    return true;
}

// A whole text of `prefix` then decimal digits.
bool prefixed_number(std::string_view text, std::string_view prefix, uint32_t& value) {
    // substr stops at the end of the text, so a text shorter than the prefix simply compares
    // unequal.
    if (text.substr(0, prefix.size()) != prefix) return false;
    text.remove_prefix(prefix.size());
    return take_number(text, false, value) && text.empty();
}

// The text is left alone on a mismatch, so callers can go on to try another alternative.
bool take(std::string_view& text, std::string_view what) {
    if (text.substr(0, what.size()) != what) return false;
    text.remove_prefix(what.size());
    return true;
}

// Slot 5 becomes uniform_slot with index 2, and slot 24 becomes high_cbuf_slot with index 0. Slot
// 2, slots 18 to 23 and anything out of range get no class, but cbuf_slot still holds the number.
void classify_uniform_slot(ShaderBinding& b, int64_t slot) {
    b.cbuf_slot = static_cast<int32_t>(slot);
    b.class_index = -1;
    if (slot == 0)
        b.binding_class = BindingClass::cbuf_slot0;
    else if (slot == 1)
        b.binding_class = BindingClass::cbuf_slot1;
    else if (slot >= 3 && slot <= 17)
        b.binding_class = BindingClass::uniform_slot, b.class_index = static_cast<int32_t>(slot - 3);
    else if (slot >= 24 && slot <= 31)
        b.binding_class = BindingClass::high_cbuf_slot, b.class_index = static_cast<int32_t>(slot - 24);
    else
        b.binding_class = BindingClass::none;
}
} // namespace

void classify_texture_handle(BindingClassFields& f, bool image, int32_t slot, uint32_t handle) {
    f.via_texture_cbuf = slot < 0 ? 1 : 0;
    f.cbuf_slot = slot < 0 ? 2 : slot;
    f.handle_offset = static_cast<int32_t>(handle);
    f.class_index = -1;
    f.binding_class = BindingClass::none;
    if (f.cbuf_slot == 2) {
        // Textures use even handles 8 to 70 and images 72 to 134, each giving index 0 to 31:
        // texture handle 12 is index 2. Testing handle >= base first keeps the unsigned
        // subtraction from wrapping.
        const uint32_t base = image ? 72 : 8;
        if (handle >= base && handle % 2 == 0 && handle - base <= 63) {
            f.binding_class = image ? BindingClass::bound_image : BindingClass::bound_texture;
            f.class_index = static_cast<int32_t>((handle - base) / 2);
        }
    } else if (!image && f.cbuf_slot >= 3) {
        // Slot 5 gives index 2, whatever the handle. Images outside slot 2, and textures in slots
        // 0 and 1, keep the class none.
        f.binding_class = BindingClass::cbuf_texture;
        f.class_index = f.cbuf_slot - 3;
    }
}

void classify_binding_name(ShaderBinding& b, uint8_t stage) {
    std::string_view name = b.name;
    if (name == "support_buffer") {
        b.binding_class = BindingClass::support_buffer;
        return;
    }
    // A known stage prefix is removed once, so fp_c3 becomes c3. An unknown first part stays,
    // because it may be the start of the name proper.
    if (const size_t us = name.find('_'); us != std::string_view::npos) {
        for (std::string_view p : kStagePrefixes)
            if (name.substr(0, us) == p) {
                name.remove_prefix(us + 1);
                break;
            }
    }
    uint32_t number = 0;
    if (b.descriptor_type == 6) {
        if (prefixed_number(name, "c", number)) return classify_uniform_slot(b, number);
        if (b.set == 0 && b.binding >= 91) {
            // Signed 64-bit arithmetic lets a binding of another stage come out negative and be
            // refused. Stage 4, binding 125: 125 - 91 - 28 = 6, so slot 24.
            const int64_t v = int64_t{b.binding} - 91 + stage_offset(kUniformHigh, stage);
            if (v >= 0 && v <= 13) return classify_uniform_slot(b, 18 + v);
        } else if (b.set == 0 && b.binding >= 1 && b.binding <= 90) {
            // Stage 2, binding 23: 23 - 1 - 18 = slot 4. A negative result ends as class none.
            return classify_uniform_slot(b, int64_t{b.binding} - 1 + stage_offset(kUniformLow, stage));
        }
        b.class_index = -1;
        b.cbuf_slot = -1;
        b.binding_class = BindingClass::none;
        return;
    }
    if (b.descriptor_type == 7) {
        // A number in the name wins over the binding. With neither a number nor set 1,
        // storage_slot keeps its value.
        if (prefixed_number(name, "s", number))
            b.storage_slot = static_cast<int32_t>(number);
        else if (b.set == 1)
            b.storage_slot = static_cast<int32_t>(b.binding) + stage_offset(kStorage, stage);
        b.binding_class = BindingClass::none;
        return;
    }
    const bool image = b.descriptor_type == 3 || b.descriptor_type == 5;
    const size_t us = name.find('_');
    if (us == std::string_view::npos) return;
    std::string_view rest = name.substr(us + 1);
    // Stays negative for tcb_ names, which classify_texture_handle reads as slot 2 through the
    // texture constant buffer.
    int32_t slot = -1;
    if (!take(rest, "tcb_")) {
        if (!take(rest, "cb") || !take_number(rest, false, number) || !take(rest, "_")) return;
        slot = static_cast<int32_t>(number);
    }
    uint32_t handle = 0;
    // The handle is hexadecimal and must end the name or be followed by an underscore: tex_cb4_1a
    // is slot 4, handle 26.
    if (!take_number(rest, true, handle) || (!rest.empty() && rest.front() != '_')) return;
    // Must come before the general case, which would give slot 0 no class.
    if (slot == 0 && handle == 0x40000000u && !image) {
        b.handle_offset = 0x40000000;
        b.cbuf_slot = 0;
        b.class_index = -1;
        b.binding_class = b.descriptor_type == 0 ? BindingClass::pool_sampler : BindingClass::pool_texture;
        return;
    }
    classify_texture_handle(b, image, slot, handle);
}

namespace {
// Reads the place after the last equals sign, then what lies there: cb3=s0b4 is constant buffer 3
// at set 0, binding 4. On false the entry may be half filled.
bool parse_item(std::string_view item, ResourceEntry& e) {
    const size_t eq = item.rfind('=');
    if (eq == std::string_view::npos) return false;
    std::string_view where = item.substr(eq + 1), what = item.substr(0, eq);
    if (!take(where, "s") || !take_number(where, false, e.set) || !take(where, "b") ||
        !take_number(where, false, e.binding) || !where.empty())
        return false;
    uint32_t n = 0;
    if (take(what, "cb")) {
        if (!take_number(what, false, n) || !what.empty()) return false;
        e.kind = 0;
        e.slot = static_cast<int32_t>(n);
        e.offset = -1;
        return true;
    }
    // The offset is hexadecimal here: sb[c0+0x120] gives 288. The texture form below uses decimal.
    if (take(what, "sb[c")) {
        uint32_t off = 0;
        if (!take_number(what, false, n) || !take(what, "+0x") || !take_number(what, true, off) ||
            what != "]")
            return false;
        e.kind = 1;
        e.slot = static_cast<int32_t>(n);
        e.offset = static_cast<int32_t>(off);
        return true;
    }
    const bool tex = take(what, "tex");
    if (!tex && !take(what, "img")) return false;
    // The text before the last [c is the type, so tex2D[c2:8x4] gives type 2D, slot 2, offset 8
    // and count 4. Without the x part the count is 1.
    const size_t open = what.rfind("[c");
    if (open == std::string_view::npos) return false;
    e.kind = tex ? 2 : 3;
    e.type = std::string(what.substr(0, open));
    what.remove_prefix(open + 2);
    const bool negative = take(what, "-");
    uint32_t off = 0;
    if (!take_number(what, false, n) || !take(what, ":") || !take_number(what, false, off)) return false;
    e.slot = negative ? -static_cast<int32_t>(n) : static_cast<int32_t>(n);
    e.offset = static_cast<int32_t>(off);
    e.count = 1;
    if (take(what, "x") && !take_number(what, false, e.count)) return false;
    return what == "]";
}
} // namespace

bool parse_resources(std::string_view text, std::vector<ResourceEntry>& out) {
    out.clear();
    while (!text.empty()) {
        const size_t sp = text.find(' ');
        const std::string_view item = text.substr(0, sp);
        text = sp == std::string_view::npos ? std::string_view{} : text.substr(sp + 1);
        // Repeated or trailing spaces are harmless, and an empty record is a valid one with no
        // entries.
        if (item.empty()) continue;
        ResourceEntry e;
        if (!parse_item(item, e)) return false;
        out.push_back(std::move(e));
    }
    return true;
}

} // namespace zelk::gfx::spirv
