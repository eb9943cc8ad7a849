/*
 * Joins system call numbers to the functions that serve them and hands the pairs to the SVC table.
 * The handlers come from the memory, process, thread and arbitration code; a constant table lists
 * them, and one pass over it registers each row. Nothing is kept here afterwards: guest calls
 * reach a handler through the SVC table. A new call needs its header included above and a row of
 * its own.
 */
#include "kernel/kernel_svcs.h"

#include "guest/memory_svc.h"
#include "guest/shared_memory_svc.h"
#include "kernel/arbitration.h"
#include "kernel/handle_table.h"
#include "kernel/kernel_lock.h"
#include "kernel/kthread.h"
#include "kernel/process_svc.h"
#include "kernel/svc_table.h"
#include "kernel/thread_hooks.h"

namespace zelk::kernel {
namespace {

// One system call number and its handler. Two numbers may share a handler, as 0x31 and 0x37 do.
struct SvcRow {
    uint32_t number;
    // Gets the guest context: arguments are read from its x registers and results are written back
    // there.
    SvcHandler handler;
};

// In the table's group order: memory, process and information, threads and synchronisation.
constexpr SvcRow kKernelSvcs[] = {
    {0x01, mem::svc_set_heap_size},
    {0x02, mem::svc_set_memory_permission},
    {0x03, mem::svc_set_memory_attribute},
    {0x04, mem::svc_map_memory},
    {0x05, mem::svc_unmap_memory},
    {0x06, mem::svc_query_memory},
    {0x2A, mem::svc_flush_entire_data_cache},
    {0x2B, mem::svc_flush_data_cache},
    {0x80, mem::svc_set_gpu_memory_attribute},
    {0x13, mem::svc_map_shared_memory},
    {0x14, mem::svc_unmap_shared_memory},
    {0x2C, mem::svc_map_physical_memory},
    {0x2D, mem::svc_unmap_physical_memory},
    {0x50, mem::svc_create_shared_memory},
    {0x51, mem::svc_map_transfer_memory},
    {0x52, mem::svc_unmap_transfer_memory},
    {0x07, svc_exit_process},
    {0x0B, svc_sleep_thread},
    {0x1E, svc_get_system_tick},
    {0x24, svc_get_process_id},
    {0x26, svc_break},
    {0x27, svc_output_debug_string},
    {0x28, svc_return_from_exception},
    {0x29, svc_get_info},
    {0x30, svc_get_resource_limit_limit_value},
    {0x31, svc_get_resource_limit_current_value},
    {0x37, svc_get_resource_limit_current_value},
    {0x6F, svc_get_system_info},
    {0x7C, svc_get_process_info},
    {0x15, svc_create_transfer_memory},
    {0x16, svc_close_handle},
    {0x08, svc_create_thread},
    {0x09, svc_start_thread},
    {0x0A, svc_exit_thread},
    {0x0C, svc_get_thread_priority},
    {0x0D, svc_set_thread_priority},
    {0x0E, svc_get_thread_core_mask},
    {0x0F, svc_set_thread_core_mask},
    {0x10, svc_get_current_processor_number},
    {0x25, svc_get_thread_id},
    {0x11, svc_signal_event},
    {0x12, svc_clear_event},
    {0x17, svc_reset_signal},
    {0x18, svc_wait_synchronization},
    {0x19, svc_cancel_synchronization},
    {0x45, svc_create_event},
    {0x1A, svc_arbitrate_lock},
    {0x1B, svc_arbitrate_unlock},
    {0x1C, svc_wait_process_wide_key_atomic},
    {0x1D, svc_signal_process_wide_key},
    {0x34, svc_wait_for_address},
    {0x35, svc_signal_to_address},
};

} // namespace

// Each number stands in one row only, so no row replaces another and the grouping above is free to
// change. Keep numbers unique when adding rows.
void register_kernel_svcs() {
    for (const SvcRow& row : kKernelSvcs)
        register_svc(row.number, row.handler);
    // The SVC table is built before the scheduling hooks are installed.
    provide_thread_hook_bodies();
}

} // namespace zelk::kernel
