// A sensor library without its entry symbol.
extern "C" __attribute__((visibility("default"))) int sensor_ic_open_library(void) { return 0; }
