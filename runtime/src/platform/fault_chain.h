#pragma once
// The fault chain's walk, for the system dispatchers of this folder (faults_posix.cpp,
// faults_win32.cpp); the registration calls are those of faults.h.
#include "platform/faults.h"

namespace zelk::platform::fault_chain {

// Puts the system's dispatcher in place (install_fault_dispatcher calls it once); false when
// the system refused.
bool install_dispatcher();

// Runs the handlers in order (and counts the fault); true when one of them resumed.
bool run_handlers(FaultInfo& info);
// Calls the unhandled-fault hook and counts the fault as unhandled.
void report_unhandled(FaultInfo& info);

} // namespace zelk::platform::fault_chain
