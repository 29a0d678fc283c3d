// SPDX-License-Identifier: MPL-2.0
// The power watcher against a private bus standing in for the system bus, with the
// NetworkManager and UPower stand-ins of python3-dbusmock on it: what they report moves
// the transfer gate, whichever form of change signal they send.
#include "client/core/power-watch.h"
#include "client/core/transfer-gate.h"

#include "error-code.h"
#include "log.h"
#include "support/child-process.h"
#include "support/temp-dir.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// Runs the power watcher against a dbus-daemon of the test's own, reached through
// DBUS_SYSTEM_BUS_ADDRESS, with python3-dbusmock serving its networkmanager and upower templates
// there. FakeSystemBus starts the daemon and both mocks and changes their properties through the
// mock interface. GateRecorder resets the TransferGate singleton and records each pause code its
// change hook reports. The first test changes metering and battery state, waits for the gate's
// pause code to follow, then compares the whole recorded sequence. The second points the address
// at a socket that never exists and expects a quiet run with no pause.
const char kNetworkName[] = "org.freedesktop.NetworkManager";
const char kNetworkPath[] = "/org/freedesktop/NetworkManager";
const char kPowerName[] = "org.freedesktop.UPower";
const char kPowerPath[] = "/org/freedesktop/UPower";
const char kDisplayPath[] = "/org/freedesktop/UPower/devices/DisplayDevice";
const char kMockIface[] = "org.freedesktop.DBus.Mock";

// Tries done before every 20 ms sleep, so a condition already true returns at once. Returns false
// once the deadline of ms milliseconds has passed.
bool waitUntil(const std::function<bool()> &done, int ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Points DBUS_SYSTEM_BUS_ADDRESS somewhere for the test's life.
class SystemBusAddress
{
public:
    // Records whether the variable was set and its value, so the destructor can restore the exact
    // earlier state.
    explicit SystemBusAddress(const std::string &address)
    {
        const char *old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        m_had = old != nullptr;
        m_old = m_had ? old : "";
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    }
    ~SystemBusAddress()
    {
        // A variable that was unset before goes back to unset rather than to an empty value.
        if (m_had) {
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", m_old.c_str(), 1);
        } else {
            ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        }
    }

private:
    bool m_had;
    std::string m_old;
};

// A bus of the test's own with the two services on it.
class FakeSystemBus
{
public:
    // Members are built in declaration order (m_dir, then m_address, then m_env), so the address
    // names a file in the temp dir before the environment points at it. sd_bus_open_system later
    // honours that variable.
    FakeSystemBus() : m_address("unix:path=" + m_dir.file("bus")), m_env(m_address) {}
    ~FakeSystemBus()
    {
        if (m_client != nullptr) {
            sd_bus_flush_close_unref(m_client);
        }
        // Children are stopped newest first, so both mocks end before the daemon they connect to,
        // and each is waited for before the next.
        for (auto it = m_children.rbegin(); it != m_children.rend(); ++it) {
            ::kill(*it, SIGTERM);
            waitStatus(*it);
        }
    }

    // Why it cannot run here, or "" once the bus and both services answer.
    std::string start()
    {
        // A missing tool yields a reason rather than a failure, so the test can skip.
        if (::access("/usr/bin/dbus-daemon", X_OK) != 0) {
            return "dbus-daemon is not installed";
        }
        if (std::system("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null") != 0) {
            return "python3-dbusmock is not installed";
        }
        spawn("/usr/bin/dbus-daemon", {"--session", "--nofork", "--address=" + m_address}, "bus");
        // The daemon's socket file appearing shows that it listens. m_client then opens the
        // "system" bus, which the environment has redirected to this daemon.
        if (!waitUntil([this] { return fileExists(m_dir.file("bus")); }, 10000) ||
            sd_bus_open_system(&m_client) < 0) {
            return "the private bus did not start";
        }
        // --system puts each mock on the system bus, which resolves here to the private daemon.
        // Each child's output goes to files named after it.
        spawn("/usr/bin/python3", {"-m", "dbusmock", "--system", "--template", "networkmanager"},
              "nm");
        spawn("/usr/bin/python3", {"-m", "dbusmock", "--system", "--template", "upower"}, "up");
        if (!waitUntil([this] { return hasOwner(kNetworkName) && hasOwner(kPowerName); },
                       20000)) {
            // On timeout the mocks' stderr is appended, so the skip reason shows why they failed.
            return "the dbusmock services did not come up: " + readFile(m_dir.file("nm.err")) +
                   readFile(m_dir.file("up.err"));
        }
        return "";
    }

    // The template lacks NetworkManager's `Metered`; it starts as "unknown" (0).
    bool addMetered()
    {
        return call(kNetworkName, kNetworkPath, "AddProperty", "ssv",
                    "org.freedesktop.NetworkManager", "Metered", "u", 0u);
    }
    // NetworkManager's own PropertiesChanged signal (the template's SetProperty).
    bool setMeteredOwnSignal(uint32_t value)
    {
        // SetProperty takes the object path first, hence the extra s compared with AddProperty.
        return call(kNetworkName, kNetworkPath, "SetProperty", "sssv", kNetworkPath,
                    "org.freedesktop.NetworkManager", "Metered", "u", value);
    }
    // The standard properties interface's PropertiesChanged signal.
    bool setMetered(uint32_t value)
    {
        // In the a{sv} argument the 1 is the entry count that sd-bus expects before the entries,
        // followed by each key, variant type and value.
        return call(kNetworkName, kNetworkPath, "UpdateProperties", "sa{sv}",
                    "org.freedesktop.NetworkManager", 1, "Metered", "u", value);
    }
    bool setBattery(bool on_battery, double percent)
    {
        // Percentage lives on the display device and OnBattery on the UPower root object, so two
        // calls are needed. The flag is passed as an int, as sd-bus reads b arguments.
        return call(kPowerName, kDisplayPath, "UpdateProperties", "sa{sv}",
                    "org.freedesktop.UPower.Device", 1, "Percentage", "d", percent) &&
               call(kPowerName, kPowerPath, "UpdateProperties", "sa{sv}", "org.freedesktop.UPower",
                    1, "OnBattery", "b", on_battery ? 1 : 0);
    }

private:
    void spawn(const std::string &program, const std::vector<std::string> &args,
               const std::string &name)
    {
        m_children.push_back(
            spawnProgram(program, args, m_dir.file(name + ".out"), m_dir.file(name + ".err")));
    }

    // Asks the bus daemon whether a name is owned; any failed call counts as not owned, so the
    // caller keeps polling. reply stays null on failure, which unref accepts.
    bool hasOwner(const char *name)
    {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message *reply = nullptr;
        int has = 0;
        int r = sd_bus_call_method(m_client, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s",
                                   name);
        if (r >= 0) {
            sd_bus_message_read(reply, "b", &has);
        }
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        return r >= 0 && has != 0;
    }

    template <typename... A>
    bool call(const char *name, const char *path, const char *method, const char *types,
              A... args)
    {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        int r = sd_bus_call_method(m_client, name, path, kMockIface, method, &error, nullptr,
                                   types, args...);
        if (r < 0) {
            ADD_FAILURE() << method << " on " << path << ": " << (error.message ? error.message : "");
        }
        sd_bus_error_free(&error);
        return r >= 0;
    }

    TempDir m_dir;
    std::string m_address;
    SystemBusAddress m_env;
    std::vector<pid_t> m_children;
    sd_bus *m_client = nullptr;
};

// Records the gate's changes as the hook sees them.
class GateRecorder
{
public:
    // Puts the shared gate into a known state, with metered handling following a setting of pause.
    // The hook is installed only after that, so these setup changes are not recorded.
    GateRecorder()
    {
        TransferGate::getInstance().Reset();
        TransferGate::getInstance().SetMeteredChoice(TransferGate::MeteredChoice::SETTING);
        TransferGate::getInstance().SetSyncOnMetered(false);
        TransferGate::getInstance().SetChangeHook([this](int code) {
            // The lock keeps the hook's pushes and codes() from touching m_codes at the same time.
            std::lock_guard<std::mutex> guard(m_lock);
            m_codes.push_back(code);
        });
    }
    ~GateRecorder()
    {
        // The hook is cleared before Reset, so the reset is not recorded into a recorder that is
        // being destroyed.
        TransferGate::getInstance().SetChangeHook(nullptr);
        TransferGate::getInstance().Reset();
    }
    std::vector<int> codes()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Returns a copy taken under the lock.
        return m_codes;
    }

private:
    std::mutex m_lock;
    std::vector<int> m_codes;
};

bool gateShows(int code)
{
    return waitUntil([code] { return TransferGate::getInstance().PauseCode() == code; }, 10000);
}

// One run through metered, unmetered, a low and a fine battery; the user's choice and the
// setting over a metered network; and a stop that does not wait for the bus.
TEST(PowerWatchTest, MeteredNetworkAndLowBatteryPauseTransfers)
{
    FakeSystemBus bus;
    std::string why = bus.start();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    ASSERT_TRUE(bus.addMetered());
    GateRecorder recorder;
    TransferGate &gate = TransferGate::getInstance();
    PowerWatch watch(20);
    ASSERT_EQ(0, watch.Start());
    // Once Reads is above zero the watcher has read the starting state, Metered 0, and that leaves
    // the gate open.
    ASSERT_TRUE(waitUntil([&] { return watch.Reads() > 0; }, 10000));
    EXPECT_EQ(0, gate.PauseCode());

    // SetProperty sends NetworkManager's own signal, while the later steps use UpdateProperties,
    // so both forms of change signal are covered.
    ASSERT_TRUE(bus.setMeteredOwnSignal(1)); // yes
    ASSERT_TRUE(gateShows(ERR_PAUSED_METERED));
    // A guess counts like a definite answer: 4 reopens the gate and 3 pauses it again.
    ASSERT_TRUE(bus.setMetered(4)); // guess-no
    ASSERT_TRUE(gateShows(0));
    ASSERT_TRUE(bus.setMetered(3)); // guess-yes
    ASSERT_TRUE(gateShows(ERR_PAUSED_METERED));

    // The choice and the setting act on the gate at once, so PauseCode is read without waiting.
    // ALLOW overrides the metered state, DENY overrides SyncOnMetered, and SETTING defers to
    // SyncOnMetered.
    gate.SetMeteredChoice(TransferGate::MeteredChoice::ALLOW);
    EXPECT_EQ(0, gate.PauseCode());
    gate.SetMeteredChoice(TransferGate::MeteredChoice::SETTING);
    EXPECT_EQ(ERR_PAUSED_METERED, gate.PauseCode());
    gate.SetSyncOnMetered(true);
    EXPECT_EQ(0, gate.PauseCode());
    gate.SetMeteredChoice(TransferGate::MeteredChoice::DENY);
    EXPECT_EQ(ERR_PAUSED_METERED, gate.PauseCode());
    // Back to SETTING with pausing, so the battery steps start from the same rules as before.
    gate.SetMeteredChoice(TransferGate::MeteredChoice::SETTING);
    gate.SetSyncOnMetered(false);

    ASSERT_TRUE(bus.setMetered(2)); // no
    ASSERT_TRUE(gateShows(0));
    ASSERT_TRUE(bus.setBattery(true, 55.0));
    uint64_t reads = watch.Reads();
    // At 55% the gate does not change, so the test waits for a further read instead, to know that
    // the update was seen.
    ASSERT_TRUE(waitUntil([&] { return watch.Reads() > reads; }, 10000));
    EXPECT_EQ(0, gate.PauseCode()); // on battery, but above the threshold
    ASSERT_TRUE(bus.setBattery(true, 12.0));
    ASSERT_TRUE(gateShows(ERR_PAUSED_BATTERY));
    // Plugging in with the level still at 12% clears the pause, so a low battery pauses only while
    // on battery.
    ASSERT_TRUE(bus.setBattery(false, 12.0)); // plugged in
    ASSERT_TRUE(gateShows(0));

    auto before = std::chrono::steady_clock::now();
    watch.Stop();
    // Stop has to return within 2 seconds rather than wait on the bus.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));

    // bus yes, guess-no, guess-yes; allow, setting, on_metered = sync, deny, setting,
    // on_metered = pause; bus no; battery low, plugged in.
    const std::vector<int> expected = {
        ERR_PAUSED_METERED, 0, ERR_PAUSED_METERED, 0, ERR_PAUSED_METERED, 0,
        ERR_PAUSED_METERED, 0, ERR_PAUSED_METERED, 0, ERR_PAUSED_BATTERY, 0};
    // The recorder gets one code per transition, and the 55% read adds none.
    EXPECT_EQ(expected, recorder.codes());
}

// Without a system bus nothing pauses, one line says so, and nothing is an error.
TEST(PowerWatchTest, NoSystemBusIsNoError)
{
    TempDir dir;
    // This socket file is never created, so connecting fails as it would on a machine with no
    // system bus.
    SystemBusAddress nowhere("unix:path=" + dir.file("no-bus"));
    // Logging to a file lets the test wait for the watcher's note and then scan it for error and
    // warning lines.
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, dir.file("log").c_str(),
                                    dir.write("levels", "client_debug = 6\n").c_str(), 50));
    GateRecorder recorder;
    PowerWatch watch(20);
    ASSERT_EQ(0, watch.Start());
    ASSERT_TRUE(waitUntil(
        [&] { return readFile(dir.file("log")).find("no system bus") != std::string::npos; },
        10000));
    auto before = std::chrono::steady_clock::now();
    watch.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    std::string log = readFile(dir.file("log"));
    EXPECT_EQ(std::string::npos, log.find("[ERROR]")) << log;
    EXPECT_EQ(std::string::npos, log.find("[WARNING]")) << log;
    // The gate stayed open and the hook never fired.
    EXPECT_EQ(0, TransferGate::getInstance().PauseCode());
    EXPECT_TRUE(recorder.codes().empty());
}

} // namespace
