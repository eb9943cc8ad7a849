#version 450
// The GPU untile: invocation i writes the 16-byte unit i of a level's linear rows, read from its
// place in the level's block-linear storage (single slice, GOB block depth 1).
layout(local_size_x = 64) in;
layout(std430, set = 0, binding = 0) readonly buffer Source { uvec4 source[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Rows { uvec4 rows[]; };
layout(push_constant) uniform Constants {
    uint base;      // the storage's first unit in the bound range
    uint row_units; // units of one row of blocks
    uint total;     // units of the whole level
    uint gob_columns;
    uint log2_block_height; // GOBs
    uint newer_model;       // the newer console model's sector order
} pc;

void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i >= pc.total) return;
    uint y = i / pc.row_units;
    uint u = i - y * pc.row_units;
    uint sector = u & 3u;
    uint row = y & 7u;
    uint gob_row = y >> 3u;
    uint block_height = 1u << pc.log2_block_height;
    uint gob = ((gob_row >> pc.log2_block_height) * pc.gob_columns + (u >> 2u)) * block_height +
               (gob_row & (block_height - 1u));
    uint within = pc.newer_model != 0u
                      ? 256u * (sector >> 1u) + 128u * (row >> 2u) + 64u * (sector & 1u) + 16u * (row & 3u)
                      : 256u * (sector >> 1u) + 64u * (row >> 1u) + 32u * (sector & 1u) + 16u * (row & 1u);
    rows[i] = source[pc.base + gob * 32u + within / 16u];
}
