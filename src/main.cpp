#include "lumoportmap/CommandLine.h"

int main(int argc, char *argv[]) { return LumoPortMapMain(argc, argv); }
