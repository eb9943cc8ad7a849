/* The fault title's sdk and subsdk modules: one function each, named by the build. */
int FAULTS_STUB(void) { return 0; }
