#include "lumoportmap/CommandLine.h"

#include "lumoplatform/Journal.hpp"

int main(int argc, char *argv[])
{
    // Ctrl-C, SIGTERM or SIGHUP in the middle of an action take back what it changed.
    lumo::journal::HandleStopSignals();
    lumo::journal::SweepDead();
    int ret = LumoPortMapMain(argc, argv);
    lumo::journal::FinishStop();
    return ret;
}
