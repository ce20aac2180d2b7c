/*
 * Hands the command line to bench_main and returns its exit status.
 */
#include "bench.h"

int main(int argc, char** argv) { return qelbench::bench_main(argc, argv); }
