// The decoder prints each record by the fields commands.inc gives its command: the fixed
// payload field by field, then the variable part (items, bytes or a label). SetRenderEnable has
// two forms, told apart by the record's size.
#include "gfx/nvn/record/cmd_decode.h"
#include "core/printf_format.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace zelk::nvn {
namespace {

// Collects the whole dump in one string. One call of f adds at most 511 characters, because the
// text goes through a fixed buffer and vsnprintf cuts the rest; long byte runs are therefore
// printed two digits per call.
struct Out {
    std::string s;
    // The hidden this counts as argument 1, so the format string is argument 2 and the values
    // start at 3.
    void f(const char* fmt, ...) QORN_PRINTF_FORMAT(2, 3) {
        char buf[512];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        s += buf;
    }
};

// Borrowed view of the reference array that gives objects their names. The array must stay
// unchanged while the decode runs.
struct Ctx {
    const Ref<Obj>* refs;
    size_t ref_count;
};

// Copies instead of casting the pointer, so p needs no alignment for T. It checks no bounds: the
// caller must know that sizeof(T) bytes are there.
template <class T> T rd(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// A linear search from the front, so an object referenced twice is named by its lower index. The
// value is compared as a number and not dereferenced, which lets raw bytes holding a stale pointer
// still print, as hex.
void put_obj(Out& o, const Ctx& c, uint64_t v) {
    if (!v) return o.f("null");
    for (size_t i = 0; i < c.ref_count; ++i)
        if (reinterpret_cast<uint64_t>(c.refs[i].get()) == v) return o.f("ref%zu", i);
    o.f("0x%" PRIx64, v);
}

// Reads 52 bytes at fixed offsets: six flag bytes, two bytes that are not printed, then eleven
// 32-bit words from offset 8. The offsets are written out by hand, so a change to the view's
// layout must be repeated here and in the target overload.
void put_view(Out& o, const uint8_t* p) {
    o.f("{flags=%u,%u,%u,%u,%u,%u levels=%d,%d layers=%d,%d format=%u swizzle=%u,%u,%u,%u ds=%u target=%u}",
        p[0], p[1], p[2], p[3], p[4], p[5], rd<int32_t>(p + 8), rd<int32_t>(p + 12), rd<int32_t>(p + 16),
        rd<int32_t>(p + 20), rd<uint32_t>(p + 24), rd<uint32_t>(p + 28), rd<uint32_t>(p + 32),
        rd<uint32_t>(p + 36), rd<uint32_t>(p + 40), rd<uint32_t>(p + 44), rd<uint32_t>(p + 48));
}

// One value of a kind.
void put(Out& o, const Ctx&, field_kind::u32, const uint8_t* p) {
    o.f("%u", rd<uint32_t>(p));
}
void put(Out& o, const Ctx&, field_kind::i32, const uint8_t* p) {
    o.f("%d", rd<int32_t>(p));
}
void put(Out& o, const Ctx&, field_kind::x32, const uint8_t* p) {
    o.f("0x%x", rd<uint32_t>(p));
}
void put(Out& o, const Ctx&, field_kind::f32, const uint8_t* p) {
    // Six significant digits, so close values can print alike: 1234567 comes out as 1.23457e+06.
    o.f("%g", static_cast<double>(rd<float>(p)));
}
// This kind prints in decimal; 64-bit values that should read as hex use the x64 kind.
void put(Out& o, const Ctx&, field_kind::u64, const uint8_t* p) {
    o.f("%" PRIu64, rd<uint64_t>(p));
}
void put(Out& o, const Ctx&, field_kind::i64, const uint8_t* p) {
    o.f("%" PRId64, rd<int64_t>(p));
}
void put(Out& o, const Ctx&, field_kind::x64, const uint8_t* p) {
    o.f("0x%" PRIx64, rd<uint64_t>(p));
}
void put(Out& o, const Ctx& c, field_kind::obj, const uint8_t* p) {
    put_obj(o, c, rd<uint64_t>(p));
}
void put(Out& o, const Ctx&, field_kind::view, const uint8_t* p) {
    put_view(o, p);
}
void put(Out& o, const Ctx&, field_kind::region, const uint8_t* p) {
    o.f("{%d,%d,%d,%d,%d,%d}", rd<int32_t>(p), rd<int32_t>(p + 4), rd<int32_t>(p + 8), rd<int32_t>(p + 12),
        rd<int32_t>(p + 16), rd<int32_t>(p + 20));
}
// The object is at 0, the 52-byte view at 8 and has_view right after it, at 8 + 52 = 60. The flag
// is printed ahead of the view because it tells whether the view was given or filled in.
void put(Out& o, const Ctx& c, field_kind::target, const uint8_t* p) {
    o.f("{");
    put_obj(o, c, rd<uint64_t>(p));
    o.f(" has_view=%u view=", rd<uint32_t>(p + 60));
    put_view(o, p + 8);
    o.f("}");
}
// The state's bytes, as many as the size field after them says (the field must fit too).
void put(Out& o, const Ctx&, field_kind::state, const uint8_t* p) {
    // The count is kept as it was recorded and may exceed the 24 bytes of storage, so the loop has
    // its own cap. A size of 3 prints six digits, 40 prints the 24 stored bytes, and 0 leaves
    // nothing after the equals sign.
    const uint64_t n = rd<uint64_t>(p + 24);
    for (uint64_t i = 0; i < n && i < 24; ++i)
        o.f("%02x", p[i]);
}

// The fields of one payload (or item): a field is printed when the record holds it whole.
class Fields {
  public:
    // avail is the number of readable bytes at p, and sep is what goes before the first printed
    // field.
    Fields(Out& o, const Ctx& c, const uint8_t* p, size_t avail, const char* sep)
        : o_(o), c_(c), p_(p), avail_(avail), sep_(sep) {}
    // The kind K selects the put overload at compile time. An index of 0 or more is added to the
    // name, so element 3 of an array c prints as c3=.
    template <class K> void one(const char* name, size_t offset, int index = -1) {
        // Padding is dropped at compile time, so the padding kinds need no put overload.
        if constexpr (!std::is_same_v<K, field_kind::pad4> && !std::is_same_v<K, field_kind::pad8>) {
            // A state is 24 bytes plus the 8-byte size behind them, and put reads both, hence 32.
            const size_t need = std::is_same_v<K, field_kind::state> ? 32 : sizeof(typename K::T);
            if (offset + need > avail_) return;
            // Only the first field that is really printed uses sep; skipped fields do not use it
            // up. With an empty sep an item reads [a=1 b=2], without a space after the bracket.
            o_.f("%s%s", first_ ? sep_ : " ", name);
            if (index >= 0) o_.f("%d", index);
            o_.f("=");
            first_ = false;
            put(o_, c_, K{}, p_ + offset);
        }
    }

  private:
    Out& o_;
    const Ctx& c_;
    const uint8_t* p_;
    size_t avail_;
    const char* sep_;
    bool first_ = true;
};

// P is the struct named by the enclosing function. Name and offset both come from the member
// itself, so the dump follows a renamed or moved field.
#define FIELD(kind, name) f.one<field_kind::kind>(#name, offsetof(P, name));
#define FIELDS(kind, name, n)                                                                                \
    for (int i = 0; i < (n); ++i)                                                                            \
        f.one<field_kind::kind>(#name, offsetof(P, name) + i * sizeof(field_kind::kind::T), i);
// Makes one put_item overload per item struct. The unnamed pointer parameter serves only to pick
// the overload; callers pass null and it is not read.
#define QORN_ITEM(Item, fields)                                                                              \
    void put_item(Out& o, const Ctx& c, const cmd::Item*, const uint8_t* p, size_t avail, const char* sep) { \
        using P = cmd::Item;                                                                                 \
        Fields f(o, c, p, avail, sep);                                                                       \
        fields                                                                                               \
    }
#include "gfx/nvn/api/commands.inc"

// The value of payload 1's count field (u32 or u64), 0 when the record lacks it.
uint64_t count_at(const uint8_t* p1, size_t avail, size_t offset, size_t width) {
    if (offset + width > avail) return 0;
    // The width is the sizeof of the count member. Reading a 32-bit count as 64 bits would mix in
    // the bytes that follow it.
    return width == 8 ? rd<uint64_t>(p1 + offset) : rd<uint32_t>(p1 + offset);
}

// Prints an item only if it fits whole, whatever the count claims. With 16-byte items, n = 5 and
// 40 bytes available, the third would need 48, so two are printed.
template <class C> void put_tail_items(Out& o, const Ctx& c, const uint8_t* p2, size_t avail, uint64_t n) {
    using Item = typename C::Item;
    for (uint64_t i = 0; i < n && (i + 1) * sizeof(Item) <= avail; ++i) {
        o.f(" [");
        put_item(o, c, static_cast<const Item*>(nullptr), p2 + i * sizeof(Item), sizeof(Item), "");
        o.f("]");
    }
}

void put_bytes(Out& o, const uint8_t* p2, size_t avail, uint64_t n) {
    // The tail is padded to 8 bytes, so n is normally the smaller number and keeps the padding out
    // of the dump. The clamp matters when the recorded count is larger than the record.
    if (n > avail) n = avail;
    o.f(" data=");
    for (uint64_t i = 0; i < n; ++i)
        o.f("%02x", p2[i]);
}

// Payload 1's fields, then payload 2 by the command's tail.
#define FIELD(kind, name) f.one<field_kind::kind>(#name, offsetof(P, name));
#define FIELDS(kind, name, n)                                                                                \
    for (int i = 0; i < (n); ++i)                                                                            \
        f.one<field_kind::kind>(#name, offsetof(P, name) + i * sizeof(field_kind::kind::T), i);
#define NO_TAIL
#define ITEMS(count, Item)                                                                                   \
    put_tail_items<P>(o, c, p2, avail2, count_at(p1, size, offsetof(P, count), sizeof(P::count)));
#define BYTES(count) put_bytes(o, p2, avail2, count_at(p1, size, offsetof(P, count), sizeof(P::count)));
// strnlen stops at the end of the record, and its result becomes the precision, so a label without
// a closing zero is not read past avail2.
#define TEXT o.f(" label=\"%.*s\"", static_cast<int>(strnlen(reinterpret_cast<const char*>(p2), avail2)), p2);
// A single struct with no count: printed without brackets like further fields, and left out when
// the record is too short for it.
#define BLOCK(Item)                                                                                          \
    if (sizeof(cmd::Item) <= avail2) put_item(o, c, static_cast<const cmd::Item*>(nullptr), p2, avail2, " ");
// skip is clamped to size so that the subtraction cannot wrap. A payload of 8 bytes with a tail
// offset of 16 gives skip 8 and avail2 0, and the tail code then finds no bytes.
#define QORN_COMMAND(Name, fields, tail, ...)                                                                \
    void put_##Name(Out& o, const Ctx& c, const uint8_t* p1, size_t size) {                                  \
        using P = cmd::Name;                                                                                 \
        Fields f(o, c, p1, size, " ");                                                                       \
        fields const size_t skip = tail_offset<P>() < size ? tail_offset<P>() : size;                        \
        [[maybe_unused]] const uint8_t* p2 = p1 + skip;                                                      \
        [[maybe_unused]] const size_t avail2 = size - skip;                                                  \
        tail                                                                                                 \
    }
#define QORN_SHORT_FORM(Name, Form, fields)                                                                  \
    void put_##Form(Out& o, const Ctx& c, const uint8_t* p1, size_t size) {                                  \
        using P = cmd::Form;                                                                                 \
        Fields f(o, c, p1, size, " ");                                                                       \
        fields                                                                                               \
    }
#include "gfx/nvn/api/commands.inc"

// A command with a short form decodes only at the sizes of its two forms.
#define QORN_SHORT_FORM(Name, Form, fields)                                                                  \
    if (op == kOp##Name) {                                                                                   \
        if (size == payload_size<cmd::Form>()) return put_##Form(o, c, p1, size), true;                      \
        if (size != payload_size<cmd::Name>()) return false;                                                 \
    }
// The first include expands to the size checks of commands with a short form, the second to the
// switch cases. The checks must run first, since the switch goes by opcode alone and would read a
// short record with the long layout. False means an unknown opcode or a size that fits neither
// form.
bool put_payload(Out& o, const Ctx& c, uint16_t op, const uint8_t* p1, size_t size) {
#include "gfx/nvn/api/commands.inc"
    switch (op) {
#define QORN_COMMAND(Name, ...)                                                                              \
    case kOp##Name:                                                                                          \
        put_##Name(o, c, p1, size);                                                                          \
        return true;
#include "gfx/nvn/api/commands.inc"
    default:
        return false;
    }
}

// Needs h.size to be at least 8, which decode_records has checked; otherwise h.size - 8 would
// wrap. A 24-byte record at offset 16 starts with 0010, its name and 24, and has 16 payload bytes.
// An undecodable payload prints as a question mark and the walk goes on.
void decode_one(Out& o, const Ctx& c, size_t at, const RecordHeader& h, const uint8_t* rec) {
    o.f("%04zx %s %u", at, opcode_name(h.opcode), h.size);
    if (!put_payload(o, c, h.opcode, rec + 8, h.size - 8)) o.f(" ?");
    o.f("\n");
}

} // namespace

std::string decode_records(const uint8_t* bytes, size_t size, const Ref<Obj>* refs, size_t ref_count) {
    Out o;
    const Ctx c{refs, ref_count};
    size_t at = 0;
    // Fewer than 8 leftover bytes cannot hold a header and end the walk without a message.
    while (at + sizeof(RecordHeader) <= size) {
        const RecordHeader h = rd<RecordHeader>(bytes + at);
        // A size below the header would wrap the payload size, and 0 would keep the loop at the
        // same offset for ever. Writers round records to 8 bytes, so another remainder means
        // damaged data. The next record can only be found through this size, so decoding stops
        // here and returns the text so far.
        if (h.size < sizeof h || h.size % 8 || at + h.size > size) {
            o.f("%04zx bad record size %u\n", at, h.size);
            break;
        }
        decode_one(o, c, at, h, bytes + at);
        at += h.size;
    }
    return o.s;
}

std::string decode_cmd_list(const CmdList& list) {
    return decode_records(list.bytes.data(), list.bytes.size(), list.refs.data(), list.refs.size());
}

} // namespace zelk::nvn
