/* Demo sub-SDK module 2: a value, a weak optional hook and a pointer table. */
extern int optional_hook_2(void) __attribute__((weak));
static int table_2[3] = {2, 2 + 1, 2 + 2};
int* subsdk2_table = &table_2[1];
void* subsdk2_hook = (void*)&optional_hook_2;
int subsdk2_value(void) { return optional_hook_2 ? optional_hook_2() : *subsdk2_table; }
