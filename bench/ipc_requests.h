#pragma once
// Request words of the IPC benchmarks, as a guest writes them into its 256-byte message area.
#include "ipc/cmif_message.h"

#include <array>
#include <cstdint>

namespace ipc_bench {

using Area = std::array<uint32_t, 64>;

// An empty CMIF request with command 1 on a plain session.
inline Area empty_cmif_request() {
    Area a{};
    a[0] = 4; // request
    a[1] = 8; // 8 raw words: padding, SFCI header
    a[4] = zelk::ipc::kSfciMagic;
    a[6] = 1; // command 1
    return a;
}

// A request to object 1 of a domain with the given command.
inline Area domain_request(uint32_t command) {
    Area a{};
    a[0] = 4;
    a[1] = 12;
    a[4] = 0x00100001; // send to an object, no input ids, 16 data bytes
    a[5] = 1;          // object 1
    a[8] = zelk::ipc::kSfciMagic;
    a[10] = command;
    return a;
}

} // namespace ipc_bench
