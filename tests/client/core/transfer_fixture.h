// SPDX-License-Identifier: MPL-2.0
// Transfer tests run one session against the real stand-in server (support/transfer-session).
#pragma once

#include "error-code.h"
#include "support/transfer-session.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace transfer_test
{

// The conflict copies of `name` directly in `dir` (full paths).
inline std::vector<std::string> ConflictCopiesOf(const std::string &dir, const std::string &name)
{
    const std::string stem = name.substr(0, name.rfind('.')) + "_";
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        const std::string entry = e.path().filename().string();
        if (entry.rfind(stem, 0) == 0 && entry.find("_Conflict") != std::string::npos) {
            out.push_back(e.path().string());
        }
    }
    return out;
}

class TransferTest : public ::testing::Test, public TransferSession
{
protected:
    void SetUp() override { ASSERT_TRUE(start()); }
};

} // namespace transfer_test
