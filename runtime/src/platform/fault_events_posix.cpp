/*
 * Opens one page-fault event per online processor, each with its own memory-mapped ring that the
 * kernel fills and drain empties. Opening fails as a whole if a processor refuses for a reason
 * other than being offline; the destructor then releases the streams already opened. A drain reads
 * each ring from its tail to the kernel's head, then hands the space back, so rare drains lose
 * events.
 */
#include "platform/fault_events.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zelk::platform {

namespace {

// A sample takes an 8-byte header and a 24-byte body: with 4 KiB pages, 262144 / 32 = 8192. The
// kernel accepts only a power of two here.
constexpr size_t kDataPages = 64; // 256 KiB a processor: about 8000 events between drains

struct Stream {
    int fd = -1;
    void* map = nullptr;
    size_t map_size = 0;
};

class PerfFaultEvents final : public FaultEvents {
  public:
    std::vector<Stream> streams;

    ~PerfFaultEvents() override {
        for (Stream& s : streams) {
            if (s.map) munmap(s.map, s.map_size);
            if (s.fd >= 0) close(s.fd);
        }
    }

    uint64_t drain(const std::function<void(const FaultEvent&)>& sink, uint64_t* lost) override {
        uint64_t seen = 0;
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        for (Stream& s : streams) {
            auto* meta = static_cast<perf_event_mmap_page*>(s.map);
            const uint8_t* data = static_cast<const uint8_t*>(s.map) + page;
            const uint64_t size = kDataPages * page;
            // The acquire load makes the records before head visible. Head and tail are running
            // byte counts that do not wrap; copy_out reduces them to ring offsets.
            const uint64_t head = __atomic_load_n(&meta->data_head, __ATOMIC_ACQUIRE);
            uint64_t tail = meta->data_tail;
            while (tail < head) {
                perf_event_header h;
                copy_out(data, size, tail, &h, sizeof h);
                // A size below the header's would stall the walk or misalign it.
                if (h.size < sizeof h) break;
                if (h.type == PERF_RECORD_SAMPLE) {
                    uint64_t body[3] = {}; // ip, pid/tid, addr (the sample type's order)
                    copy_out(data, size, tail + sizeof h, body, sizeof body);
                    FaultEvent e;
                    e.ip = body[0];
                    // The pid fills the low half of this word, the tid the high half.
                    e.tid = static_cast<uint32_t>(body[1] >> 32);
                    e.addr = body[2];
                    sink(e);
                    ++seen;
                } else if (h.type == PERF_RECORD_LOST && lost) {
                    uint64_t body[2] = {}; // id, lost
                    copy_out(data, size, tail + sizeof h, body, sizeof body);
                    *lost += body[1];
                }
                tail += h.size;
            }
            // The release store lets the kernel overwrite the records only after they were copied
            // out.
            __atomic_store_n(&meta->data_tail, head, __ATOMIC_RELEASE);
        }
        return seen;
    }

  private:
    // Copies bytewise because a record may wrap: 8 bytes at offset 262140 of 262144 take 4 from
    // the end and 4 from the start.
    static void copy_out(const uint8_t* data, uint64_t size, uint64_t at, void* out, size_t n) {
        auto* o = static_cast<uint8_t*>(out);
        for (size_t i = 0; i < n; ++i)
            o[i] = data[(at + i) % size];
    }
};

int open_one(int cpu, bool exclude_kernel) {
    perf_event_attr attr;
    std::memset(&attr, 0, sizeof attr);
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_SOFTWARE;
    attr.config = PERF_COUNT_SW_PAGE_FAULTS;
    attr.sample_period = 1;
    attr.sample_type = PERF_SAMPLE_IP | PERF_SAMPLE_TID | PERF_SAMPLE_ADDR;
    attr.inherit = 1;
    attr.exclude_kernel = exclude_kernel ? 1 : 0;
    attr.exclude_hv = 1;
    attr.disabled = 0;
    return static_cast<int>(syscall(SYS_perf_event_open, &attr, getpid(), cpu, -1, PERF_FLAG_FD_CLOEXEC));
}

} // namespace

std::unique_ptr<FaultEvents> FaultEvents::open(int* error) {
    auto events = std::make_unique<PerfFaultEvents>();
    const long cpus = sysconf(_SC_NPROCESSORS_CONF);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    bool exclude_kernel = false;
    for (long cpu = 0; cpu < cpus; ++cpu) {
        int fd = open_one(static_cast<int>(cpu), exclude_kernel);
        if (fd < 0 && (errno == EACCES || errno == EPERM) && !exclude_kernel) {
            // Stays set for the remaining processors.
            exclude_kernel = true; // kernel-mode faults need more rights; user faults still count
            fd = open_one(static_cast<int>(cpu), true);
        }
        if (fd < 0 && errno == ENODEV) continue; // a processor that is offline
        if (fd < 0) {
            if (error) *error = errno;
            return nullptr;
        }
        Stream s;
        s.fd = fd;
        // The extra page is the metadata page in front of the ring.
        s.map_size = (kDataPages + 1) * page;
        s.map = mmap(nullptr, s.map_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (s.map == MAP_FAILED) {
            // Saved first, because close may change errno; this fd is not in streams yet, so the
            // destructor would miss it.
            const int e = errno;
            close(fd);
            if (error) *error = e;
            return nullptr;
        }
        events->streams.push_back(s);
    }
    if (events->streams.empty()) {
        if (error) *error = ENODEV;
        return nullptr;
    }
    return events;
}

} // namespace zelk::platform
