#pragma once
// The core of the command-buffer family as entry points: memory, callback, the recording
// bracket, the memory getters, CopyCommands, Finalize, and two plain writers (Barrier,
// DrawArrays). The full family of writers lands with the recording entry points.
namespace zelk::nvn::be {

void register_recording_core_procs();

} // namespace zelk::nvn::be
