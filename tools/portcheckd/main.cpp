// portcheckd: the port-check server on the internet side of the reachability test.
#include "Options.hpp"
#include "Server.hpp"
#include "lumoportmap/Version.h"

#include <cstdio>

// Exits with 0 after the help or version text and with 2 on bad arguments; otherwise the status is
// the one RunServer returns. Requested text goes to standard output and faults to standard error,
// so the two can be separated.
int main(int argc, char **argv)
{
    portcheck::Options options;
    std::string error;
    switch (portcheck::ParseOptions(argc, argv, options, error)) {
    case portcheck::ParseOutcome::Help:
        fputs(portcheck::HelpText(), stdout);
        return 0;
    case portcheck::ParseOutcome::Version:
        printf("portcheckd %s\n", LUMOPORTMAP_VERSION);
        return 0;
    case portcheck::ParseOutcome::Error:
        fprintf(stderr, "portcheckd: %s (see portcheckd --help)\n", error.c_str());
        return 2;
    case portcheck::ParseOutcome::Run:
        break;
    }
    return portcheck::RunServer(options);
}
