// SPDX-License-Identifier: MPL-2.0
#include "ctl-fixture.h"

#include "support/child-process.h"
#include "support/server-process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

// Each call spawns the program with its standard output and error sent to run.out and run.err in
// dir and `in` fed to its standard input, waits for it to end, then reads both files back; a later
// call writes over the same two files.
CtlResult runProgram(const std::string &program, const std::vector<std::string> &args,
                     const TempDir &dir, const std::string &in)
{
    CtlResult r;
    r.status =
        waitStatus(spawnProgram(program, args, dir.file("run.out"), dir.file("run.err"), in));
    r.out = readFile(dir.file("run.out"));
    r.err = readFile(dir.file("run.err"));
    return r;
}

// Builds the PObject recursively: objects become maps keyed by ustring, arrays keep their order,
// strings become ustring. Any other JSON kind (boolean, floating point, null) returns the
// default-constructed PObject.
PObject ObjectFrom(const nlohmann::json &in)
{
    PObject out;
    if (in.is_object()) {
        out = PObject::map_type();
        for (auto it = in.begin(); it != in.end(); ++it) {
            out[ustring(it.key())] = ObjectFrom(it.value());
        }
    } else if (in.is_array()) {
        out = PObject::array_type();
        for (const auto &item : in) {
            out.asArray().push_back(ObjectFrom(item));
        }
    } else if (in.is_string()) {
        out = ustring(in.get<std::string>());
    } else if (in.is_number_integer()) {
        // The cast keeps the bit pattern, so -1 arrives as 18446744073709551615.
        out = static_cast<uint64_t>(in.get<int64_t>());
    } else if (in.is_number_unsigned()) {
        out = in.get<uint64_t>();
    }
    return out;
}

// The XDG variables put the tool's configuration and state under the temporary directory, and the
// two unset variables keep values from the outer environment out of every run; setenv changes the
// whole test process, and overwrite 1 replaces earlier values.
void CtlTest::SetUp()
{
    ::setenv("XDG_CONFIG_HOME", dir.file("xdg").c_str(), 1);
    ::setenv("XDG_STATE_HOME", dir.file("xdg-state").c_str(), 1);
    ::unsetenv("AEROLITH_SESSION");
    ::unsetenv("AEROLITH_PROXY_PASSWORD");
}

void CtlTest::TearDown()
{
    // starter stays -1 unless startDaemon ran; the start process is sent SIGTERM and then reaped
    // so it does not outlive the test.
    if (starter > 0) {
        kill(starter, SIGTERM);
        waitStatus(starter);
    }
}

// args is taken by value, so putting --state first leaves the caller's vector alone;
// ctl({"status"}) runs the tool with --state <dir>/ctl.state status.
CtlResult CtlTest::ctl(std::vector<std::string> args, const std::string &in)
{
    args.insert(args.begin(), {"--state", state});
    return runProgram(kCtl, args, dir, in);
}

std::string CtlTest::writeConfig()
{
    ui_port = unusedPort();
    // The levels and system.filter files are written while the text is built, before conf itself,
    // and each write returns the path that goes into the text; ui_port is picked anew on each
    // call.
    return dir.write(
        "conf", "is_foreground = true\npid_file_path = " + dir.file("daemon.pid") +
                    "\nlog_level_file_path = " + dir.write("levels", "client_debug = 7\n") +
                    "\nfstat_db_path = " + dir.file("fstat.sqlite") +
                    "\nfilter_db_path = " + dir.file("filter.sqlite") + "\nsystem_filter_path = " +
                    dir.write("system.filter", "[Version]\nmajor = 1\nminor = 0\n") +
                    "\nui_port = " + std::to_string(ui_port) + "\n");
}

pid_t CtlTest::spawnStart()
{
    return spawnProgram(kCtl, {"--state", state, "--json", "start", "--config", conf},
                        dir.file("start.out"), dir.file("start.err"));
}

void CtlTest::startDaemon()
{
    // A configuration the test wrote beforehand is kept.
    if (conf.empty()) {
        conf = writeConfig();
    }
    ::unlink(state.c_str());
    starter = spawnStart();
    // ASSERT_TRUE in this void helper returns only from startDaemon; the failure message carries
    // what the start process wrote to its error output.
    ASSERT_TRUE(WaitFor([&] { return fileExists(state); })) << readFile(dir.file("start.err"));
    // The remembered connections and sessions are sent again first; until then the status
    // says the daemon is starting.
    ASSERT_TRUE(WaitFor([&] { return readFile(state).find("replaying = 1") == std::string::npos; }))
        << readFile(dir.file("start.err"));
}

std::string CtlTest::waitForOutput(const std::string &text)
{
    std::string out;
    // The text from the last read is returned even when WaitFor gives up, so callers must check it
    // themselves.
    WaitFor([&] {
        out = readFile(dir.file("start.out"));
        return out.find(text) != std::string::npos;
    });
    return out;
}
