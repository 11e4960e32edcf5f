#include "plumfetch/run.h"

int main(int argc, char** argv) { return plumfetch::run_main(argc, argv); }
