#pragma once
// Helpers of the guest-memory tests: the kernel's own view of our mappings (/proc/self/maps and
// mincore), a log captured into a file, and system calls issued through a guest context.
#include "core/log.h"
#include "guest/memory_svc.h"
#include "platform/vmem.h"
#include "support/log_capture.h"
#include "support/os_maps.h"

#include <velorecomp/ctx>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace memtest {

using qorn_test::MapsEntry;
using qorn_test::read_maps;

// The system's protection of the page at address ("" when nothing is mapped), e.g. "r-x".
inline std::string maps_prot(uint64_t address) {
    return qorn_test::maps_perms(address);
}

// Whether the kernel maps exactly [begin, end) as one run of mappings (adjacent entries merge).
inline bool maps_cover(uint64_t begin, uint64_t end) {
    for (uint64_t a = begin; a < end;) {
        bool found = false;
        for (const MapsEntry& e : read_maps())
            if (a >= e.begin && a < e.end) {
                a = e.end;
                found = true;
                break;
            }
        if (!found) return false;
    }
    return true;
}

// Pages resident in [begin, end), by the system's count (mincore here, the working set on Windows).
inline std::vector<bool> resident(uint64_t begin, uint64_t end) {
    std::vector<bool> out;
#ifdef _WIN32
    std::vector<uint8_t> v((end - begin) / 4096);
    if (!zelk::platform::vmem_resident(begin, end - begin, v.data())) return out;
#else
    std::vector<unsigned char> v((end - begin) / 4096);
    if (mincore(reinterpret_cast<void*>(begin), end - begin, v.data()) != 0) return out;
#endif
    for (auto c : v)
        out.push_back(c & 1);
    return out;
}

// A page mapped by someone other than the platform layer at address (a library, the host heap);
// nullptr when the address is taken.
inline void* squat(uint64_t address) {
#ifdef _WIN32
    return VirtualAlloc(reinterpret_cast<void*>(address), 0x1000, MEM_RESERVE | MEM_COMMIT, PAGE_READONLY);
#else
    void* p = mmap(reinterpret_cast<void*>(address), 0x1000, PROT_READ,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
#endif
}
inline void unsquat(void* p) {
#ifdef _WIN32
    VirtualFree(p, 0, MEM_RELEASE);
#else
    munmap(p, 0x1000);
#endif
}

// Changes the system's protection of [address, address + size) behind the platform layer's back
// (a page the heap's table and the system disagree on).
inline bool os_protect(uint64_t address, uint64_t size, bool accessible) {
#ifdef _WIN32
    DWORD old = 0;
    return VirtualProtect(reinterpret_cast<void*>(address), size, accessible ? PAGE_READWRITE : PAGE_NOACCESS,
                          &old) != 0;
#else
    return mprotect(reinterpret_cast<void*>(address), size,
                    accessible ? PROT_READ | PROT_WRITE : PROT_NONE) == 0;
#endif
}

// A pipe whose bytes a system call reads into guest memory: the system call does not fault on
// an inaccessible page, it fails (EFAULT; ERROR_NOACCESS on Windows) and leaves the bytes.
class HostPipe {
  public:
    HostPipe() {
#ifdef _WIN32
        ok_ = CreatePipe(&read_, &write_, nullptr, 1 << 16) != 0;
#else
        int fds[2];
        ok_ = pipe(fds) == 0;
        if (ok_) read_ = fds[0], write_ = fds[1];
#endif
    }
    ~HostPipe() {
        if (!ok_) return;
#ifdef _WIN32
        CloseHandle(read_);
        CloseHandle(write_);
#else
        close(read_);
        close(write_);
#endif
    }
    HostPipe(const HostPipe&) = delete;
    HostPipe& operator=(const HostPipe&) = delete;

    bool ok() const {
        return ok_;
    }
    bool put(const char* bytes, size_t n) {
#ifdef _WIN32
        DWORD done = 0;
        return WriteFile(write_, bytes, static_cast<DWORD>(n), &done, nullptr) && done == n;
#else
        return write(write_, bytes, n) == static_cast<ssize_t>(n);
#endif
    }
    // Bytes read into address, or -1; bad_address tells whether the system refused the buffer.
    long read_into(uint64_t address, size_t n, bool* bad_address = nullptr) {
        if (bad_address) *bad_address = false;
#ifdef _WIN32
        DWORD done = 0;
        if (ReadFile(read_, reinterpret_cast<void*>(address), static_cast<DWORD>(n), &done, nullptr))
            return static_cast<long>(done);
        if (bad_address) *bad_address = GetLastError() == ERROR_NOACCESS;
        return -1;
#else
        errno = 0;
        ssize_t got = read(read_, reinterpret_cast<void*>(address), n);
        if (got < 0 && bad_address) *bad_address = errno == EFAULT;
        return static_cast<long>(got);
#endif
    }

  private:
    bool ok_ = false;
#ifdef _WIN32
    HANDLE read_ = nullptr, write_ = nullptr;
#else
    int read_ = -1, write_ = -1;
#endif
};

// Empty when the system keeps a section's reserved pages inaccessible until they are committed,
// which the heap's lazy commit stands on; else why not. Linux and Windows do; Wine 8 maps them
// readable and writable, so a first touch neither faults nor commits (and the heap runs there
// without lazy commit). Probed at run time on a fresh view: a system call reading a reserved
// page must fail.
inline std::string lazy_commit_unavailable() {
    static const std::string why = [] {
        const int section = zelk::platform::vmem_section_create(0x10000, "reserve-probe");
        if (section < 0) return std::string("no section could be made to probe reserved pages");
        const uint64_t view = zelk::platform::vmem_section_map(section, 0, 0x10000, 0);
        std::string out;
        if (!view) {
            out = "no view of a probe section could be mapped";
        } else {
            HostPipe pipe;
            if (pipe.ok() && pipe.put(reinterpret_cast<const char*>(view), 1))
                out = "the system lets a reserved page of a section view be read (Wine does): "
                      "lazy commit cannot be checked here";
            zelk::platform::vmem_release(view);
        }
        zelk::platform::vmem_section_close(section);
        if (!out.empty()) std::fprintf(stderr, "memtest: %s\n", out.c_str());
        return out;
    }();
    return why;
}

using LogCapture = qorn_test::LogCapture;

// Runs a system-call handler with X0..X3 set; returns the context for its outputs.
inline GuestContext call(void (*handler)(GuestContext*), std::initializer_list<uint64_t> args) {
    GuestContext ctx;
    memset(&ctx, 0, sizeof ctx);
    int i = 0;
    for (uint64_t a : args)
        ctx.x[i++] = a;
    handler(&ctx);
    return ctx;
}

inline uint32_t result(void (*handler)(GuestContext*), std::initializer_list<uint64_t> args) {
    return static_cast<uint32_t>(call(handler, args).x[0]);
}

} // namespace memtest
