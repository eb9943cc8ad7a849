#pragma once
// Command-memory accounting: the console's books of a command buffer's command and control
// memory, kept while every record lives in host memory. Callers hold the buffer's lock.
#include <cstdint>

namespace zelk::nvn {

class CommandBuffer;

// Command-memory bytes one record costs (size2 = payload 2's size).
uint64_t command_cost(uint16_t opcode, uint32_t size2);
// Charges one record to the buffer and to its current list.
void charge_command_memory(CommandBuffer& cb, uint16_t opcode, uint32_t size2);
// Charges the control segment record covering the commands since the last one.
void take_control_memory(CommandBuffer& cb);
void charge_control_bytes(CommandBuffer& cb, uint64_t bytes);
void charge_command_bytes(CommandBuffer& cb, uint64_t bytes);
// Asks for the game's callback at the end of the entry point (kind 0 command, 1 control), or
// moves the kind to host accounting when no callback can run.
void request_memory_callback(CommandBuffer& cb, int kind, uint64_t bytes);
// The first-per-family line before the game's callback runs: once per (callback, kind, label),
// for at most 64 families a run. Takes the buffer's lock itself (called without it).
void log_memory_callback(CommandBuffer& cb, uint64_t callback, int kind, uint64_t minimum, uint64_t caller);
// [nvn] cmdmem_callback, read once.
bool cmdmem_callback_enabled();
// Installs the hooks run_memory_callbacks uses on command buffers.
void install_memory_callback_ops();

uint64_t cmdmem_fallbacks();
uint64_t cmdmem_callbacks_added();

} // namespace zelk::nvn
