// The entry point; the run itself is in run.cpp, so that main holds nothing to test.

#include "plumfetch/run.h"

int main(int argc, char** argv) { return plumfetch::run_main(argc, argv); }
