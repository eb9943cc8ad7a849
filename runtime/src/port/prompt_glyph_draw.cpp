/*
 * Draws replacement images for button prompts, sized and placed to match the ink of the game's own
 * glyph in a slot. draw_prompt_glyph splits a name such as "ps/cross" into family and key,
 * measures the slot's cell, and then recombines the font's images, draws a shape by distance, or
 * collects strokes and carves them out of a button body or keycap. Text labels go through
 * layout_prompt_text, which scales entries of the stroke table to a box. The font is read and not
 * changed, and its cell images must be filled in before the first call.
 */
#include "port/prompt_glyph_draw.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace zelk::port {
namespace {

struct Entry {
    char c;
    StrokeGlyph g;
};
// Strokes are "x,y" points joined by lines, with '|' lifting the pen. y runs from 0 at the top to
// 6 at the bottom, and the number is the advance in the same units: 'L' goes down the left side
// and along the bottom to x 4. Codes 1 to 8 are symbols, kept below 32 so that one char of a label
// can hold them and draw_prompt_glyph can tell them from text. layout_prompt_text relies on the
// height of 6 and on the exact point format.
constexpr Entry kStrokes[] = {
    {1, {6, "5,0.5 5,4 1,4|2.6,2.4 1,4 2.6,5.6"}},
    {2, {6, "0.3,2.5 0.3,4.7 5.7,4.7 5.7,2.5"}},
    {3, {6, "3,0.4 0.4,3 2,3 2,5.6 4,5.6 4,3 5.6,3 3,0.4"}},
    {4, {6, "0.3,3 4.8,3|2.8,1 4.8,3 2.8,5|5.7,0.8 5.7,5.2"}},
    {5, {6, "5.7,3 1,3|3,1 1,3 3,5"}},
    {6, {6, "3,5.7 3,1|1,3 3,1 5,3"}},
    {7, {6, "3,0.3 3,5|1,3 3,5 5,3"}},
    {8, {6, "0.3,3 5,3|3,1 5,3 3,5"}},
    {'0', {4, "1,0 3,0 4,1 4,5 3,6 1,6 0,5 0,1 1,0"}},
    {'1', {3, "0.5,1 1.5,0 1.5,6|0,6 3,6"}},
    {'2', {4, "0,1 1,0 3,0 4,1 4,2 0,6 4,6"}},
    {'3', {4, "0,1 1,0 3,0 4,1 4,2 3,3 1.5,3|3,3 4,4 4,5 3,6 1,6 0,5"}},
    {'4', {4, "3,6 3,0 0,4 4,4"}},
    {'5', {4, "4,0 0,0 0,3 3,3 4,4 4,5 3,6 0,6"}},
    {'6', {4, "3.5,0 2,0 0,2 0,5 1,6 3,6 4,5 4,4 3,3 0,3"}},
    {'7', {4, "0,0 4,0 1.5,6"}},
    {'8', {4, "1,3 0,2 0,1 1,0 3,0 4,1 4,2 3,3 1,3 0,4 0,5 1,6 3,6 4,5 4,4 3,3"}},
    {'9', {4, "4,3 1,3 0,2 0,1 1,0 3,0 4,1 4,4 2,6 0.5,6"}},
    {'A', {4, "0,6 2,0 4,6|0.7,4 3.3,4"}},
    {'B', {4, "0,3 3,3 4,4 4,5 3,6 0,6 0,0 3,0 4,1 4,2 3,3"}},
    {'C', {4, "4,1 3,0 1,0 0,1 0,5 1,6 3,6 4,5"}},
    {'D', {4, "0,0 0,6 2.4,6 4,4.4 4,1.6 2.4,0 0,0"}},
    {'E', {4, "4,0 0,0 0,6 4,6|0,3 3,3"}},
    {'F', {4, "4,0 0,0 0,6|0,3 3,3"}},
    {'G', {4, "4,1 3,0 1,0 0,1 0,5 1,6 3,6 4,5 4,3.2 2.2,3.2"}},
    {'H', {4, "0,0 0,6|4,0 4,6|0,3 4,3"}},
    {'I', {2, "1,0 1,6|0,0 2,0|0,6 2,6"}},
    {'J', {4, "4,0 4,5 3,6 1,6 0,5"}},
    {'K', {4, "0,0 0,6|4,0 0,4|1.4,2.9 4,6"}},
    {'L', {4, "0,0 0,6 4,6"}},
    {'M', {5, "0,6 0,0 2.5,3.5 5,0 5,6"}},
    {'N', {4, "0,6 0,0 4,6 4,0"}},
    {'O', {4, "1,0 3,0 4,1 4,5 3,6 1,6 0,5 0,1 1,0"}},
    {'P', {4, "0,6 0,0 3,0 4,1 4,2 3,3 0,3"}},
    {'Q', {4, "1,0 3,0 4,1 4,5 3,6 1,6 0,5 0,1 1,0|2.6,4.6 4,6"}},
    {'R', {4, "0,6 0,0 3,0 4,1 4,2 3,3 0,3|2,3 4,6"}},
    {'S', {4, "4,1 3,0 1,0 0,1 0,2 1,3 3,3 4,4 4,5 3,6 1,6 0,5"}},
    {'T', {4, "0,0 4,0|2,0 2,6"}},
    {'U', {4, "0,0 0,5 1,6 3,6 4,5 4,0"}},
    {'V', {4, "0,0 2,6 4,0"}},
    {'W', {5, "0,0 1.2,6 2.5,2.5 3.8,6 5,0"}},
    {'X', {4, "0,0 4,6|4,0 0,6"}},
    {'Y', {4, "0,0 2,3 4,0|2,3 2,6"}},
    {'Z', {4, "0,0 4,0 0,6 4,6"}},
};

hid::CoverageImage to_coverage(const GlyphImage& g) {
    return {int(g.width), int(g.height), g.pixels};
}
GlyphImage from_coverage(const hid::CoverageImage& c) {
    return {uint32_t(c.width), uint32_t(c.height), c.pixels};
}

// Signed distance from a point, given relative to the centre, to a box with half sizes hx, hy and
// corner radius r; negative inside. With hx = hy = 10 and r = 2, the point (13, 0) gives 5 - 2 = 3
// and the centre gives -8 - 2 = -10.
float box_distance(float dx, float dy, float hx, float hy, float r) {
    const float qx = std::fabs(dx) - hx + r, qy = std::fabs(dy) - hy + r;
    return std::hypot(std::max(qx, 0.f), std::max(qy, 0.f)) + std::min(std::max(qx, qy), 0.f) - r;
}

// The game's button shape: the cell with everything the border flood does not reach filled.
GlyphImage base_shape(const GlyphImage& cell) {
    const int w = int(cell.width), h = int(cell.height);
    std::vector<uint8_t> outside(cell.pixels.size(), 0);
    std::vector<int> stack;
    auto push = [&](int x, int y) {
        if (x < 0 || y < 0 || x >= w || y >= h) return;
        const size_t i = size_t(y) * w + x;
        // Ink of 128 or more stops the flood. Marking a pixel when it is pushed puts it on the
        // stack at most once.
        if (outside[i] || cell.pixels[i] >= 128) return;
        outside[i] = 1;
        stack.push_back(int(i));
    };
    for (int x = 0; x < w; ++x)
        push(x, 0), push(x, h - 1);
    for (int y = 0; y < h; ++y)
        push(0, y), push(w - 1, y);
    while (!stack.empty()) {
        const int i = stack.back();
        stack.pop_back();
        const int x = i % w, y = i / w;
        // Four neighbours, not eight, so the flood cannot slip through a diagonal gap in the
        // outline.
        push(x + 1, y), push(x - 1, y), push(x, y + 1), push(x, y - 1);
    }
    GlyphImage out = cell;
    // Holes enclosed by the button, such as its cut-out label, become solid, while outside pixels
    // keep their value and with it the soft rim.
    for (size_t i = 0; i < out.pixels.size(); ++i)
        if (!outside[i]) out.pixels[i] = 255;
    return out;
}

void add_segment(hid::GlyphStrokes& s, float x0, float y0, float x1, float y1) {
    s.segments.push_back({x0, y0, x1, y1});
}
// Adds the outline as four strokes; hx and hy are half sizes, so the rectangle spans cx - hx to cx
// + hx.
void add_rect(hid::GlyphStrokes& s, float cx, float cy, float hx, float hy) {
    add_segment(s, cx - hx, cy - hy, cx + hx, cy - hy);
    add_segment(s, cx + hx, cy - hy, cx + hx, cy + hy);
    add_segment(s, cx + hx, cy + hy, cx - hx, cy + hy);
    add_segment(s, cx - hx, cy + hy, cx - hx, cy - hy);
}

// Returns true in every case, so that callers can end with `return cut(...)`.
bool cut(const GlyphImage& base, const hid::GlyphStrokes& s, GlyphImage* out) {
    *out = from_coverage(hid::carve_glyph_strokes(to_coverage(base), s));
    return true;
}

// Draws a cross outline with one side arm filled. `sp` is half the cross's length, `a` half an
// arm's width and `r` the corner radius; the outline is at least 1.3 pixels thick so it stays
// visible in small cells.
bool draw_dpad(const GlyphImage& cell, float cx, float cy, float s, bool left, GlyphImage* out) {
    const float sp = 0.96f * s, a = 0.36f * sp, r = 0.14f * sp, t = std::max(r, 1.3f);
    out->width = cell.width;
    out->height = cell.height;
    out->pixels.assign(cell.pixels.size(), 0);
    for (uint32_t y = 0; y < cell.height; ++y)
        for (uint32_t x = 0; x < cell.width; ++x) {
            const float dx = x + 0.5f - cx, dy = y + 0.5f - cy;
            // The smaller of the two distances gives the union of the horizontal and the vertical
            // bar.
            const float d = std::min(box_distance(dx, dy, sp, a, r), box_distance(dx, dy, a, sp, r));
            const bool arm = left ? dx < -a : dx > a;
            const float fill = arm ? std::clamp(0.5f - d, 0.f, 1.f) : 0.f;
            // The ring is the band from d = -t to d = 0, just inside the edge. Coverage falls from
            // 1 to 0 over one pixel: it is 0.5 at d = 0 and 0 at d = 0.5.
            const float ring = std::clamp(0.5f - (std::fabs(d + t / 2) - t / 2), 0.f, 1.f);
            out->pixels[size_t(y) * cell.width + x] = uint8_t(std::max(fill, ring) * 255 + 0.5f);
        }
    return true;
}

// Builds a four-dot picture from quadrants of four of the game's cells. Bits 0 to 3 of `n` stand
// for top, right, bottom and left, the order of `sources`.
bool draw_dots(const PromptFont& font, int n, GlyphImage* out) {
    const GlyphImage& top = font.cells[12].image;
    const InkBox box = glyph_bounds(top);
    if (box.empty()) return false;
    const float cx = (box.x0 + box.x1) / 2.f, cy = (box.y0 + box.y1) / 2.f;
    const GlyphImage* sources[4] = {&font.cells[12].image, &font.cells[10].image, &font.cells[11].image,
                                    &font.cells[13].image};
    *out = top;
    for (uint32_t y = 0; y < top.height; ++y)
        for (uint32_t x = 0; x < top.width; ++x) {
            const float dy = y + 0.5f - cy, dx = x + 0.5f - cx;
            int k = dy >= 0 ? 2 : 0;
            // The diagonals divide the cell into quadrants; a pixel exactly on one belongs to the
            // top or bottom.
            if (std::fabs(dx) > std::fabs(dy)) k = dx <= 0 ? 3 : 1;
            // A set bit takes the quadrant from its own source, a clear bit from the source of the
            // opposite side, k ^ 2. With n = 5, top and bottom use sources 0 and 2, right uses 3
            // and left uses 1.
            const GlyphImage& src = *sources[(n >> k) & 1 ? k : k ^ 2];
            out->pixels[size_t(y) * top.width + x] =
                x < src.width && y < src.height ? src.pixels[size_t(y) * src.width + x] : 0;
        }
    return true;
}

// A null result means the key is not a shoulder button, and the caller goes on to the other keys.
// Any family but "ps" uses the second table.
const char* shoulder_label(const std::string& family, const std::string& key) {
    static constexpr const char* kPs[][2] = {{"l1", "L1"}, {"r1", "R1"}, {"l2", "L2"}, {"r2", "R2"}};
    static constexpr const char* kXbox[][2] = {{"lb", "LB"}, {"rb", "RB"}, {"lt", "LT"}, {"rt", "RT"}};
    for (const auto& e : family == "ps" ? kPs : kXbox)
        if (key == e[0]) return e[1];
    return nullptr;
}

} // namespace

// The right and bottom edges are exclusive: a single inked pixel at (3, 5) gives 3, 5, 4, 6.
// Values below 16 are ignored so that a faint fringe does not widen the box. The start box is
// inverted, which is how an image without ink is recognised.
InkBox glyph_bounds(const GlyphImage& g) {
    InkBox b{int(g.width), int(g.height), 0, 0};
    for (uint32_t y = 0; y < g.height; ++y)
        for (uint32_t x = 0; x < g.width; ++x)
            if (g.pixels[size_t(y) * g.width + x] >= 16) {
                b.x0 = std::min(b.x0, int(x));
                b.y0 = std::min(b.y0, int(y));
                b.x1 = std::max(b.x1, int(x) + 1);
                b.y1 = std::max(b.y1, int(y) + 1);
            }
    return b.empty() ? InkBox{} : b;
}

// Moves the ink sideways until its centre matches the target's, and leaves the rows where they
// are. Ink spanning 2 to 14 moved to a target of 4 to 20 shifts by 12 - 8 = 4. Columns pushed over
// the edge are dropped, and the result keeps the source's size.
GlyphImage center_glyph_image(const GlyphImage& source, const InkBox& target) {
    GlyphImage out{source.width, source.height, std::vector<uint8_t>(source.pixels.size(), 0)};
    const InkBox s = glyph_bounds(source);
    if (s.empty()) return out;
    const int dx = int(std::lround((target.x0 + target.x1) / 2.0 - (s.x0 + s.x1) / 2.0));
    for (uint32_t y = 0; y < source.height; ++y)
        for (uint32_t x = 0; x < source.width; ++x) {
            const int nx = int(x) + dx;
            if (nx >= 0 && nx < int(source.width))
                out.pixels[size_t(y) * source.width + nx] = source.pixels[size_t(y) * source.width + x];
        }
    return out;
}

GlyphImage draw_keycap(uint32_t width, uint32_t height, float x0, float y0, float x1, float y1, float r) {
    GlyphImage out{width, height, std::vector<uint8_t>(size_t(width) * height, 0)};
    const float cx = (x0 + x1) / 2, cy = (y0 + y1) / 2, hx = (x1 - x0) / 2, hy = (y1 - y0) / 2;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            // Sixteen sample points per pixel soften the edge: 8 of them inside give 8 * 255 / 16
            // = 127.
            int inside = 0;
            for (int sy = 0; sy < 4; ++sy)
                for (int sx = 0; sx < 4; ++sx)
                    inside += box_distance(x + 0.125f + 0.25f * sx - cx, y + 0.125f + 0.25f * sy - cy, hx, hy,
                                           r) <= 0;
            out.pixels[size_t(y) * width + x] = uint8_t(inside * 255 / 16);
        }
    return out;
}

const StrokeGlyph* stroke_glyph(char c) {
    for (const Entry& e : kStrokes)
        if (e.c == c) return &e.g;
    return nullptr;
}

// Centres the text on (x, y) at the largest scale that fits the box. Characters without a table
// entry take no space, and if none has one, `shapes` is left unchanged.
void layout_prompt_text(hid::GlyphStrokes& shapes, const std::string& text, float x, float y, float max_width,
                        float max_height, float k) {
    int m = 0;
    float advances = 0;
    for (char c : text)
        if (const StrokeGlyph* g = stroke_glyph(c)) ++m, advances += g->advance;
    if (m == 0) return;
    const float tw = (m - 1) * 1.5f + advances;
    // `k` is the stroke half width in table units, added on both sides because strokes reach
    // beyond their points. "LB" is 9.5 wide, so with k = 0.62, height 14.48 and width 40 the scale
    // is min(14.48 / 7.24, 40 / 10.74) = 2, and the pen starts 9.5 left of x.
    const float scale = std::min(max_height / (6 + 2 * k), max_width / (tw + 2 * k));
    // This one width holds for all segments in `shapes` and replaces what the caller set. The
    // floor keeps strokes from vanishing at small scales.
    shapes.segment_half_width = std::max(k * scale, 0.7f);
    float pen = x - tw * scale / 2;
    const float top = y - 3 * scale;
    for (char c : text) {
        const StrokeGlyph* g = stroke_glyph(c);
        if (!g) continue;
        bool have = false;
        float px = 0, py = 0;
        for (const char* p = g->strokes; *p;) {
            if (*p == '|') {
                have = false;
                ++p;
                continue;
            }
            if (*p == ' ') {
                ++p;
                continue;
            }
            char* end = nullptr;
            const float qx = std::strtof(p, &end);
            // `end` stands on the comma after the first number, hence the + 1.
            const float qy = std::strtof(end + 1, &end);
            p = end;
            // The first point of a stroke just places the pen; a line needs a previous point.
            if (have)
                add_segment(shapes, pen + px * scale, top + py * scale, pen + qx * scale, top + qy * scale);
            px = qx, py = qy, have = true;
        }
        // The 1.5 gap must match the one in `tw`, or the text is no longer centred.
        pen += (g->advance + 1.5f) * scale;
    }
}

// `name` is "family/key"; without a slash the whole name serves as both. False means the slot is
// out of range, its cell has no ink, or the name or a needed image is unknown, and `out` is then
// untouched.
bool draw_prompt_glyph(const PromptFont& font, int slot, const std::string& name, GlyphImage* out) {
    if (slot < 0 || slot >= 20) return false;
    const GlyphImage& cell = font.cells[slot].image;
    const InkBox box = glyph_bounds(cell);
    if (box.empty()) return false;
    const size_t slash = name.find('/');
    const std::string family = name.substr(0, slash),
                      key = slash == std::string::npos ? name : name.substr(slash + 1);
    const float cx = (box.x0 + box.x1) / 2.f, cy = (box.y0 + box.y1) / 2.f;
    // `s`, half the shorter side of the ink, is the unit for the shapes below, so they scale with
    // the button. Line width follows it with a floor: s = 20 gives 1.9, s = 8 gives 0.8 instead of
    // 0.76.
    const float s = 0.5f * std::min(box.x1 - box.x0, box.y1 - box.y0);
    const float w = std::max(0.095f * s, 0.8f);
    // Any key other than "left" draws the right arm.
    if (family == "dpad") return draw_dpad(cell, cx, cy, s, key == "left", out);
    if (family == "dots") return draw_dots(font, std::atoi(key.c_str()), out);
    hid::GlyphStrokes shapes;
    shapes.segment_half_width = w;
    const float bw = float(box.x1 - box.x0), bh = float(box.y1 - box.y0);
    if (family == "ps" || family == "xbox") {
        const GlyphImage base = base_shape(cell);
        if (const char* label = shoulder_label(family, key)) {
            shapes.segment_half_width = 1.0f;
            layout_prompt_text(shapes, label, cx, cy, 0.7f * bw, 0.5f * bh, 0.62f);
            return cut(base, shapes, out);
        }
        if (family == "xbox") {
            // The order must match font.cells 0 to 3, whose images are reused here and centred on
            // this slot's ink.
            static constexpr const char* kFaces[4] = {"a", "b", "x", "y"};
            for (int i = 0; i < 4; ++i)
                if (key == kFaces[i]) return *out = center_glyph_image(font.cells[i].image, box), true;
            if (key == "menu") {
                for (float h : {-0.28f, 0.f, 0.28f})
                    add_segment(shapes, cx - 0.4f * s, cy + h * s, cx + 0.4f * s, cy + h * s);
            } else if (key == "view") {
                // Two rectangles offset along the diagonal, so their outlines overlap.
                add_rect(shapes, cx - 0.13f * s, cy - 0.13f * s, 0.26f * s, 0.2f * s);
                add_rect(shapes, cx + 0.13f * s, cy + 0.13f * s, 0.26f * s, 0.2f * s);
            } else {
                return false;
            }
            return cut(base, shapes, out);
        }
        if (key == "cross") {
            add_segment(shapes, cx - 0.38f * s, cy - 0.38f * s, cx + 0.38f * s, cy + 0.38f * s);
            add_segment(shapes, cx - 0.38f * s, cy + 0.38f * s, cx + 0.38f * s, cy - 0.38f * s);
        } else if (key == "circle") {
            shapes.rings.push_back({cx, cy, 0.44f * s, w});
        } else if (key == "square") {
            add_rect(shapes, cx, cy, 0.38f * s, 0.38f * s);
        } else if (key == "triangle") {
            // An equilateral triangle with corners at distance r from its centre; 0.866 is half
            // the square root of 3. The centre sits a little low because the tip reaches twice as
            // far from it as the base. With s = 20, r is 10.4, the tip is 8.8 above cy and the
            // base 6.8 below.
            const float r = 0.52f * s, ty = cy + 0.08f * s;
            const float ax = cx, ay = ty - r, bx = cx + 0.866f * r, by = ty + 0.5f * r, qx = cx - 0.866f * r,
                        qy = ty + 0.5f * r;
            add_segment(shapes, ax, ay, bx, by);
            add_segment(shapes, bx, by, qx, qy);
            add_segment(shapes, qx, qy, ax, ay);
        } else if (key == "options") {
            for (float h : {-0.3f, 0.f, 0.3f})
                add_segment(shapes, cx - 0.42f * s, cy + h * s, cx + 0.42f * s, cy + h * s);
        } else if (key == "create") {
            // An upward arrow, then an open-topped tray around its foot.
            add_segment(shapes, cx, cy + 0.15f * s, cx, cy - 0.4f * s);
            add_segment(shapes, cx - 0.28f * s, cy - 0.12f * s, cx, cy - 0.4f * s);
            add_segment(shapes, cx, cy - 0.4f * s, cx + 0.28f * s, cy - 0.12f * s);
            add_segment(shapes, cx - 0.4f * s, cy + 0.05f * s, cx - 0.4f * s, cy + 0.4f * s);
            add_segment(shapes, cx - 0.4f * s, cy + 0.4f * s, cx + 0.4f * s, cy + 0.4f * s);
            add_segment(shapes, cx + 0.4f * s, cy + 0.4f * s, cx + 0.4f * s, cy + 0.05f * s);
        } else {
            return false;
        }
        return cut(base, shapes, out);
    }
    if (family != "kbm") return false;
    // Both wheel directions share the image of "mouse2". These keys are handled before the keycap
    // code, so they get no cap or label.
    static constexpr std::pair<const char*, uint32_t> kMouse[] = {{"mouse1", 0xE11B},
                                                                  {"mouse3", 0xE11C},
                                                                  {"mouse2", 0xE11A},
                                                                  {"wheelup", 0xE11A},
                                                                  {"wheeldown", 0xE11A}};
    for (const auto& [mouse, code] : kMouse) {
        if (key != mouse) continue;
        const auto it = font.extra.find(code);
        if (it == font.extra.end()) return false;
        *out = center_glyph_image(it->second, box);
        return true;
    }
    const std::string label = hid::short_key_label(key);
    if (label.empty()) return false;
    const float H = 0.92f * bh;
    // One character gets a square cap, two a slightly wider one, longer labels the full ink width.
    // For ink of 40 by 25, H is 23 and the widths are 23, 26.45 and 40.
    float W = label.size() == 1 ? H : label.size() == 2 ? 1.15f * H : bw;
    // The limit to `bw` comes last, so in a slot narrower than H the cap still stays within the
    // ink's width.
    W = std::min(std::max(W, H), bw);
    const GlyphImage cap =
        draw_keycap(cell.width, cell.height, cx - W / 2, cy - H / 2, cx + W / 2, cy + H / 2, 0.2f * H);
    // The cast matters where char is signed: a byte of 128 or more would be negative and pass for
    // a symbol.
    const bool symbol = label.size() == 1 && static_cast<unsigned char>(label[0]) < 32;
    const float k = label.size() >= 3 ? 0.55f : 0.62f;
    // Symbols may fill more of the cap's height than letters, while labels of three or more
    // characters get lower and thinner strokes to stay legible in the width.
    const float mh = symbol ? 0.62f * H : label.size() >= 3 ? 0.42f * H : 0.56f * H;
    const float mw = label.size() == 1 ? 0.62f * W : 0.78f * W;
    layout_prompt_text(shapes, label, cx, cy, mw, mh, k);
    return cut(cap, shapes, out);
}

} // namespace zelk::port
