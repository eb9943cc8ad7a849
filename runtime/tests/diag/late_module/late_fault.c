// A library the crash tests load after the crash handler's module table was made, as a code mod
// is loaded after start-up; its one function writes to the null page.
__attribute__((noinline, visibility("default"))) void late_fault_write(void) {
    *(volatile int*)0 = 0x4c;
}
