#pragma once
// The core of the command-buffer family as entry points: memory, callback, the recording
// bracket, the memory getters, CopyCommands, Finalize, the small getters and setters, and two
// plain writers (Barrier, DrawArrays). The other recording entry points are record/recorder.h's.
namespace zelk::nvn {

void register_recording_core_procs();

} // namespace zelk::nvn
