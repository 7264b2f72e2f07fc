#include "eng_link/startup.h"

int main() { return tolvd_main(); }
