/* Demo sub-SDK module 1: a value, a weak optional hook and a pointer table. */
extern int optional_hook_1(void) __attribute__((weak));
static int table_1[3] = {1, 1 + 1, 1 + 2};
int* subsdk1_table = &table_1[1];
void* subsdk1_hook = (void*)&optional_hook_1;
int subsdk1_value(void) { return optional_hook_1 ? optional_hook_1() : *subsdk1_table; }
