// SPDX-License-Identifier: MPL-2.0
// Running aerolithctl in tests: one call with its exit status and output, and a daemon
// started through "aerolithctl start" with a configuration in the test's directory.
#pragma once

#include "support/child-process.h"
#include "support/control-fake-ui.h"
#include "support/temp-dir.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <string>
#include <vector>

const std::string kCtl = std::string(AEROLITH_BINARY_DIR) + "/tools/aerolithctl";

struct CtlResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a program to its end.
CtlResult runProgram(const std::string &program, const std::vector<std::string> &args,
                     const TempDir &dir, const std::string &in = "");

// A control message from JSON (integers as the daemon's, negative ones sign-extended).
PObject ObjectFrom(const nlohmann::json &in);

class CtlTest : public ::testing::Test
{
protected:
    // What aerolithctl remembers for the daemon goes into this test's directory.
    void SetUp() override;
    void TearDown() override;

    // aerolithctl --state STATE args..., with standard input from `in` when given.
    CtlResult ctl(std::vector<std::string> args, const std::string &in = "");
    // A configuration whose every file is in the test's directory.
    std::string writeConfig();
    // Starts the daemon through "aerolithctl --json start" (JSON notifications, as scripts
    // read them) and waits for the state file.
    void startDaemon();
    pid_t spawnStart();
    // What aerolithctl start has printed, once it holds `text` or 10 s have passed.
    std::string waitForOutput(const std::string &text);

    TempDir dir;
    std::string state = dir.file("ctl.state");
    std::string conf;
    int ui_port = 0;
    pid_t starter = -1;
};
