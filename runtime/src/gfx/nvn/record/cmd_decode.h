#pragma once
// A readable form of a command list, one line per record, for tests and the replay trace:
//   "<offset as 4+ hex digits> <opcode name> <record size> <field>=<value> ..."
// u32/i32 in decimal, addresses and u64 in hex ("0x.."), floats as printf %g, objects as
// "ref<N>" (the first of the list's references that holds it), "null", or hex when the list
// holds no reference to them; views, regions and targets in braces; arrays as "[...]" items.
#include "gfx/nvn/api/cmd_list.h"

#include <string>

namespace zelk::nvn {

std::string decode_cmd_list(const CmdList& list);
// The same over raw record bytes with the object list to name references by.
std::string decode_records(const uint8_t* bytes, size_t size, const Ref<Obj>* refs, size_t ref_count);

} // namespace zelk::nvn
