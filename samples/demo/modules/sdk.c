/* The demo's SDK module: exported helpers, one thread-local counter and an import that only
 * the host answers. */
extern long nn_os_GetSystemTick(void);
__thread long sdk_calls;
int sdk_add(int a, int b) {
    ++sdk_calls;
    return a + b;
}
long sdk_tick(void) { return nn_os_GetSystemTick(); }
/* The NVN loader a game finds in its SDK; the runtime puts its own in its place. */
void* nvnBootstrapLoader(const char* name) {
    (void)name;
    return 0;
}
