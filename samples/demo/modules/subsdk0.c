/* Demo sub-SDK module 0: a value, a weak optional hook and a pointer table. */
extern int optional_hook_0(void) __attribute__((weak));
static int table_0[3] = {0, 0 + 1, 0 + 2};
int* subsdk0_table = &table_0[1];
void* subsdk0_hook = (void*)&optional_hook_0;
int subsdk0_value(void) { return optional_hook_0 ? optional_hook_0() : *subsdk0_table; }
