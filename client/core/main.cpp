// SPDX-License-Identifier: MPL-2.0
#include "client/core/daemon-main.h"

// Hands the process's arguments to DaemonMain and exits with the status it returns.
int main(int argc, char **argv)
{
    return DaemonMain(argc, argv);
}
