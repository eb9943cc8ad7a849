/* The fault title's dynamic linker module: its first byte is the guest entry. */
extern int nnMain(void);
int rtld_start(void) { return nnMain(); }
