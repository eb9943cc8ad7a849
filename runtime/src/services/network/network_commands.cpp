#include "services/network/network_commands.h"

#include "core/log.h"
#include "guest/host_writes.h"
#include "guest/memory_regions.h"

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace zelk::services {

void log_offline_answer(const char* service_name, uint32_t command, const char* command_name) {
    static std::mutex mutex;
    static auto* seen = new std::set<std::pair<std::string, uint32_t>>;
    {
        std::lock_guard lock(mutex);
        if (!seen->emplace(service_name, command).second) return;
    }
    log_message(LOG_INFO, "ipc", "%s cmd %u %s: answered offline (first use)", service_name, command, command_name);
}

void cmd(ipc::Service& service, const char* service_name, uint32_t command, const char* command_name,
         ipc::CommandHandler handler) {
    service.add(command, command_name,
                [service_name, command, command_name, handler = std::move(handler)](ipc::Request& request,
                                                                                   ipc::Response& response) {
                    log_offline_answer(service_name, command, command_name);
                    return handler(request, response);
                });
}

ipc::CommandHandler rows_answer(const CannedRow& row) {
    return [row](ipc::Request& request, ipc::Response& response) {
        switch (row.kind) {
        case AnswerKind::push_u8: response.push_u8(static_cast<uint8_t>(row.value)); break;
        case AnswerKind::push_u32: response.push_u32(static_cast<uint32_t>(row.value)); break;
        case AnswerKind::push_u64: response.push_u64(row.value); break;
        case AnswerKind::result: break;
        case AnswerKind::zeros: response.push_zeros(static_cast<size_t>(row.value)); break;
        case AnswerKind::fill_out: {
            ipc::IpcBuffer out = request.out_buffer(0);
            // The buffer is the guest's: written only where it is mapped.
            if (out.address && out.size && mem::guest_range_mapped(out.address, out.size)) {
                mem::HostWriteScope open(out.address, out.size);
                std::memset(reinterpret_cast<void*>(out.address), static_cast<int>(row.value & 0xFF), out.size);
            }
            break;
        }
        }
        return row.result;
    };
}

void rows(ipc::Service& service, const char* service_name, std::initializer_list<CannedRow> list) {
    for (const CannedRow& row : list) cmd(service, service_name, row.command, row.name, rows_answer(row));
}

} // namespace zelk::services
