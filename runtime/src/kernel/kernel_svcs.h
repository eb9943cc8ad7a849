#pragma once
// The kernel's SVC handlers (objects, threads, waits, arbitration, process and information)
// and the memory handlers, registered into the SVC table in one step.
namespace zelk::kernel {

void register_kernel_svcs();

} // namespace zelk::kernel
