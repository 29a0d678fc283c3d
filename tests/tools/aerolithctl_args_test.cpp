// SPDX-License-Identifier: MPL-2.0
// aerolithctl's command line as a careless person types it: every mistake is a usage error
// (exit 2) found before anything is sent, help and versions go to standard output, and an
// unreachable daemon is exit 3.
#include "ctl-fixture.h"

#include "aerolith-version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

class CtlArgsTest : public CtlTest
{
};

// Each case runs with --port of a port nobody listens on: a command that got as far as
// sending would end with 3 (no daemon), not with the usage error's 2.
TEST_F(CtlArgsTest, MistakesAreUsageErrorsBeforeAnythingIsSent)
{
    // Every case shares this port, so none of them can reach a daemon.
    std::string port = std::to_string(unusedPort());
    const struct {
        std::vector<std::string> args;
        const char *error;
    } cases[] = {
        {{"remove-session", "--sesion-id", "9"},
         "unknown option --sesion-id for remove-session (did you mean --session-id?)"},
        {{"pause", "--sesion-id", "1"}, "unknown option --sesion-id for pause"},
        {{"remove-session"}, "remove-session needs --session-id N or --all"},
        {{"pause"}, "pause needs --session-id N, --connection-id N or --all"},
        {{"resume", "--all", "--session-id", "2"}, "resume takes --all alone"},
        {{"disconnect"}, "disconnect needs --connection-id N or --all"},
        {{"pause", "--session-id", "0"}, "--session-id must be 1 or more (use --all"},
        {{"add-session", "--session-id", "0", "--view-id", "1", "--folder", "/f"},
         "--session-id must be 1 or more"},
        {{"add-session", "--session-id", "1"}, "add-session needs --view-id"},
        {{"add-session", "--session-id", "x", "--view-id", "1", "--folder", "/f"},
         "--session-id needs a whole number"},
        {{"add-session", "--session-id", "1", "--view-id", "1", "--folder", "/f", "--folder", "/g"},
         "--folder is given more than once"},
        {{"add-session", "--session-id", "1", "--view-id", "1", "--folder", "/f", "--read-only",
          "maybe"},
         "--read-only needs 0 or 1, not 'maybe'"},
        {{"reload-session", "--session-id"}, "--session-id needs a value (N)"},
        {{"reload-session", "--session-id", "--reload-filter"}, "--session-id needs a value"},
        {{"add-event", "--session-id", "1", "--type", "download", "--path", "/a"},
         "--type needs upload or remove"},
        {{"add-event", "--session-id", "1", "--type", "upload", "--path", "a"},
         "--path needs a path inside the session that starts with '/'"},
        {{"wait-idle", "--timeout", "-3"}, "--timeout needs a whole number"},
        {{"status", "extra"}, "unexpected argument: extra"},
        {{"exclude"}, "exclude needs the PATH of a file or folder in a session folder"},
        {{"include", "a", "b"}, "unexpected argument: b"},
        {{"rescan", "--all", "--session-id", "2"}, "rescan takes --all alone"},
        {{"status", "--watch=perhaps"}, "--watch takes no value but 0/1"},
        {{"link", "--session-id", "1"}, "unknown option --session-id for link"},
        {{"connect", "--server-ip", "10.0.0.1", "--server-port", "7000"},
         "connect needs --session"},
        {{"connect", "--server-port", "70000"}, "invalid value for --server-port: 70000"},
        {{"connect", "--use-ssl=maybe"}, "--use-ssl takes no value but 0/1"},
        {{"connect", "--connection-id", "-3"}, "invalid value for --connection-id: -3"},
        {{"connect", "--colour", "red"}, "unknown option --colour for connect"},
        {{"connect", "--server-ip", "h", "--server-port", "1", "--session", "t", "--session-file",
          "/f"},
         "give the token once"},
        {{"send", "{\"action\":"}, "not valid JSON"},
        {{"send", "{\"x\":1.5}"}, "only objects, arrays"},
        {{"bin"}, "bin needs --session-id"},
        {{"bin", "--session-id", "1", "empty"}, "bin takes no word but 'restore', not 'empty'"},
        {{"bin", "restore", "--session-id", "1"}, "bin restore needs the items to put back"},
        {{"frobnicate"}, "unknown verb 'frobnicate'"},
        {{"--bogus", "status"}, "unknown option --bogus"},
        {{"--port", "99999", "stop"}, "not a port number: 99999"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.args;
        // --port is added in front unless the case already starts with it, as the invalid-port
        // case does.
        if (args[0] != "--port") {
            args.insert(args.begin(), {"--port", port});
        }
        CtlResult r = ctl(args);
        // find == 0 checks that the message is a prefix of stderr, so a case can give just the
        // start of a longer message. Standard output must stay empty.
        EXPECT_EQ(2, r.status) << c.error << "\n" << r.err;
        EXPECT_EQ(0u, r.err.find(std::string("aerolithctl: ") + c.error)) << r.err;
        EXPECT_EQ("", r.out) << c.error;
    }
}

TEST_F(CtlArgsTest, HelpGoesToStandardOutputAndEveryProgramTellsItsVersion)
{
    // Covers --help, help, help for a verb in both orders, and -h.
    const std::vector<std::vector<std::string>> help_cases = {
        {"--help"}, {"help"}, {"status", "--help"}, {"help", "add-session"}, {"pause", "-h"}};
    for (const auto &args : help_cases) {
        CtlResult r = ctl(args);
        EXPECT_EQ(0, r.status) << args[0];
        EXPECT_EQ(0u, r.out.find("usage: aerolithctl")) << r.out;
        EXPECT_EQ("", r.err);
    }
    // Help for a verb lists that verb's own options, such as --adopt for add-session.
    EXPECT_NE(std::string::npos, ctl({"help", "add-session"}).out.find("--adopt"));
    // With no arguments, usage goes to standard error and the exit code is 2, because it is a
    // mistake and not a request for help.
    CtlResult bare = ctl({});
    EXPECT_EQ(2, bare.status);
    EXPECT_EQ(0u, bare.err.find("usage: aerolithctl"));

    // Every program prints its name, a space, the version and a line break.
    const std::string version = std::string(" ") + AEROLITH_VERSION + "\n";
    EXPECT_EQ("aerolithctl" + version, ctl({"--version"}).out);
    CtlResult daemon = runProgram(std::string(AEROLITH_BINARY_DIR) + "/client/core/aerolith-daemon",
                                  {"--version"}, dir);
    EXPECT_EQ(0, daemon.status);
    EXPECT_EQ("aerolith-daemon" + version, daemon.out);
    CtlResult daemon_help = runProgram(
        std::string(AEROLITH_BINARY_DIR) + "/client/core/aerolith-daemon", {"--help"}, dir);
    EXPECT_EQ(0, daemon_help.status);
    EXPECT_EQ(0u, daemon_help.out.find("usage: aerolith-daemon [CONFIG-FILE]")) << daemon_help.out;
    EXPECT_EQ("", daemon_help.err);
    CtlResult server = runProgram(std::string(AEROLITH_BINARY_DIR) + "/server/aerolith-server",
                                  {"--version"}, dir);
    EXPECT_EQ(0, server.status);
    EXPECT_EQ("aerolith-server" + version, server.out);
    CtlResult server_help = runProgram(
        std::string(AEROLITH_BINARY_DIR) + "/server/aerolith-server", {"--help"}, dir);
    EXPECT_EQ(0, server_help.status);
    EXPECT_EQ(0u, server_help.out.find("usage: aerolith-server --root DIR")) << server_help.out;
    // A mistyped option on the server is also exit 2, and it points the user to --help.
    CtlResult server_typo = runProgram(
        std::string(AEROLITH_BINARY_DIR) + "/server/aerolith-server", {"--prot", "1"}, dir);
    EXPECT_EQ(2, server_typo.status);
    EXPECT_NE(std::string::npos, server_typo.err.find("run 'aerolith-server --help'"));
}

TEST_F(CtlArgsTest, NoReachableDaemonIsExitThree)
{
    // A state file left by a start that ended (its daemon's process is gone).
    std::string stale = dir.write("stale.state", "daemon_port = " + std::to_string(unusedPort()) +
                                                     "\npid = 999999999\n");
    // The three ways of finding no daemon: no state file, an explicit port, and a stale state
    // file.
    const struct {
        std::vector<std::string> args;
        const char *error;
    } cases[] = {
        {{"status"}, "aerolithctl: no daemon is running: no control port in "},
        {{"--port", std::to_string(unusedPort()), "link"},
         "aerolithctl: cannot reach the daemon at 127.0.0.1:"},
        {{"--state", stale, "status"}, "aerolithctl: no daemon is running: "},
    };
    for (const auto &c : cases) {
        CtlResult r = ctl(c.args);
        EXPECT_EQ(3, r.status) << c.error;
        EXPECT_EQ(0u, r.err.find(c.error)) << r.err;
        // Each failure is reported on exactly one line.
        EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
    }
}

} // namespace
