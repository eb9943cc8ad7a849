#pragma once
// How the network family, answered offline, builds its command tables: every command logs
// once that it was answered offline, and most are canned answers listed as rows.
#include "ipc/service.h"

#include <cstdint>
#include <initializer_list>

namespace zelk::services {

// Logs "<service> cmd <id> <name>: answered offline (first use)" once per service and command.
void log_offline_answer(const char* service_name, uint32_t command, const char* command_name);

// Adds the handler behind a first-use offline notice.
void cmd(ipc::Service& service, const char* service_name, uint32_t command, const char* command_name,
         ipc::CommandHandler handler);

enum class AnswerKind : uint8_t {
    push_u8,  // value as one byte
    push_u32, // value as u32
    push_u64, // value as u64
    result,   // nothing pushed
    zeros,    // value zero bytes
    fill_out, // output buffer 0 filled with the byte value
};

struct CannedRow {
    uint32_t command;
    const char* name;
    AnswerKind kind;
    uint64_t value;
    uint32_t result; // the row's result, whatever its kind
};

// The handler that gives a row's canned answer.
ipc::CommandHandler rows_answer(const CannedRow& row);
// Adds every row through cmd.
void rows(ipc::Service& service, const char* service_name, std::initializer_list<CannedRow> list);

} // namespace zelk::services
