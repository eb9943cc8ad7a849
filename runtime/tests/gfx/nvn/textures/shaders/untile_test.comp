#version 450
// Test-only untile shader, written from the GOB address rule: invocation i moves the 16-byte
// unit i of the linear rows from its place in the block-linear source.
layout(local_size_x = 64) in;
layout(std430, set = 0, binding = 0) readonly buffer Source { uvec4 src[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Destination { uvec4 dst[]; };
layout(push_constant) uniform Constants {
    uint base;      // storage offset in the bound range, 16-byte units
    uint row_units; // row bytes / 16
    uint total;     // linear bytes / 16
    uint gob_cols;  // GOBs per row
    uint log2_bh;   // log2 of the block height in GOBs
    uint newer;     // the newer model's sector order
} pc;

void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i >= pc.total) return;
    uint y = i / pc.row_units;
    uint u = i % pc.row_units;
    uint s = u % 4u;
    uint r = y % 8u;
    uint gob_row = y / 8u;
    uint bh = 1u << pc.log2_bh;
    uint gob = ((gob_row >> pc.log2_bh) * pc.gob_cols + u / 4u) * bh + gob_row % bh;
    uint sector = pc.newer != 0u ? 256u * (s / 2u) + 128u * (r / 4u) + 64u * (s % 2u) + 16u * (r % 4u)
                                 : 256u * (s / 2u) + 64u * (r / 2u) + 32u * (s % 2u) + 16u * (r % 2u);
    dst[i] = src[pc.base + (gob * 512u + sector) / 16u];
}
