/*
 * stowd: the shared-dictionary daemon. The master process lives in
 * master.cpp; the worker it forks runs the same executable's code.
 */
#include "master.h"

int main(int argc, char **argv) { return master_main(argc, argv); }
