/* The sdk and subsdk modules of the probe title: one function each, named by the build. */
int STUB_NAME(void) { return 0; }
