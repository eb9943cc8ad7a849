/* The demo's dynamic linker module: its entry is the module's first byte (the lifted entry
 * function sits at the module base); it keeps a few relocated pointers of its own. */
extern int nnMain(void);
static const char rtld_name[] = "demo-rtld";
const char* rtld_name_ptr = rtld_name;
void* rtld_main_ptr = (void*)&nnMain;
int rtld_start(void) { return nnMain(); }
