// A shared object without an entry symbol.
extern "C" __attribute__((visibility("default"))) int not_a_module(void) { return 0; }
