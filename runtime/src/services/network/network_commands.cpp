#include "services/network/network_commands.h"

#include "core/log.h"
#include "guest/host_writes.h"
#include "guest/memory_regions.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace zelk::services {

namespace {
// Logs a format text that holds no conversions of its own.
void log_message_v_literal(const char* format) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
    log_message(LOG_INFO, "ipc", format);
#pragma GCC diagnostic pop
}
} // namespace

void log_offline_answer(const char* service_name, uint32_t command, const char* command_name) {
    // Each line becomes its own format text, kept for the whole run: the log's repeat limiter
    // counts lines per format, and one shared format would drop first-use lines after a few
    // dozen commands. The set of lines is bounded by the commands that exist.
    static std::mutex mutex;
    static auto* seen = new std::map<std::pair<std::string, uint32_t>, std::string>;
    const char* format = nullptr;
    {
        std::lock_guard lock(mutex);
        auto [it, fresh] = seen->try_emplace({service_name, command});
        if (!fresh) return;
        char line[512];
        std::snprintf(line, sizeof line, "%s cmd %u %s: answered offline (first use)", service_name, command,
                      command_name);
        for (const char* p = line; *p; ++p)
            it->second += *p == '%' ? std::string("%%") : std::string(1, *p);
        format = it->second.c_str();
    }
    log_message_v_literal(format);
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
        case AnswerKind::push_u8:
            response.push_u8(static_cast<uint8_t>(row.value));
            break;
        case AnswerKind::push_u32:
            response.push_u32(static_cast<uint32_t>(row.value));
            break;
        case AnswerKind::push_u64:
            response.push_u64(row.value);
            break;
        case AnswerKind::result:
            break;
        case AnswerKind::zeros:
            response.push_zeros(static_cast<size_t>(row.value));
            break;
        case AnswerKind::fill_out: {
            ipc::IpcBuffer out = request.out_buffer(0);
            // The buffer is the guest's: written only where it is mapped.
            if (out.address && out.size && mem::guest_range_mapped(out.address, out.size)) {
                mem::HostWriteScope open(out.address, out.size);
                std::memset(reinterpret_cast<void*>(out.address), static_cast<int>(row.value & 0xFF),
                            out.size);
            }
            break;
        }
        }
        return row.result;
    };
}

void rows(ipc::Service& service, const char* service_name, std::initializer_list<CannedRow> list) {
    for (const CannedRow& row : list)
        cmd(service, service_name, row.command, row.name, rows_answer(row));
}

} // namespace zelk::services
