#pragma once
// The renderer's end for data a well-formed game never sends: the message and the renderer
// source it belongs to go to standard error and the log, the log is flushed, the process ends.
namespace zelk::audren {

[[noreturn]] void audren_fatal(const char* message, const char* source, int line);

} // namespace zelk::audren
