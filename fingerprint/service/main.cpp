#include "fp_ta_entry.h"

int main() { return fp_ta_main(); }
