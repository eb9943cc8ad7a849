/* The subsdk modules of the movie title: one function each, named by the build. */
int STUB_NAME(void) { return 0; }
