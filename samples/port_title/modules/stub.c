/* The sdk and subsdk modules of the probe title: one function each, named by the build. */
int PROBE_STUB(void) { return 0; }
