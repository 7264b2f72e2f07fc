#include "startup.h"

int main() { return tolvd_main(); }
