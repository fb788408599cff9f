// Builds without the zero-copy memory domain: nothing to create.
int spdk_ext_io_init(void) { return 0; }
void spdk_ext_io_clear(void) {}
