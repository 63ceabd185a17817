// Integration tests: the real library against miniupnpd on the simulated home network.
#include "Testbed.hpp"

#include <cstdio>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    lumoit::Testbed &testbed = lumoit::Testbed::Get();
    // Listing the tests builds nothing.
    if (!GTEST_FLAG_GET(list_tests) && !testbed.Start())
        fprintf(stderr, "Testbed tests skip: %s\n", testbed.Why().c_str());
    int rc = RUN_ALL_TESTS();
    testbed.Stop();
    return rc;
}
