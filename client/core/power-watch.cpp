// SPDX-License-Identifier: MPL-2.0
#include "client/core/power-watch.h"

#include "client/core/transfer-gate.h"
#include "log.h"

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstring>
#include <system_error>

namespace
{

const char kComponent[] = "client_debug";

const char kNetworkName[] = "org.freedesktop.NetworkManager";
const char kNetworkPath[] = "/org/freedesktop/NetworkManager";
const char kNetworkIface[] = "org.freedesktop.NetworkManager";
const char kPowerName[] = "org.freedesktop.UPower";
const char kPowerPath[] = "/org/freedesktop/UPower";
const char kPowerIface[] = "org.freedesktop.UPower";
const char kDisplayPath[] = "/org/freedesktop/UPower/devices/DisplayDevice";
const char kDeviceIface[] = "org.freedesktop.UPower.Device";

// Every wait of the thread is bounded, so that Stop is seen within half a second.
const uint64_t kBusWaitUsec = 500 * 1000;
// A question to a service that hangs must not hold the thread.
const uint64_t kCallTimeoutUsec = 2 * 1000 * 1000;
// A bus that could not be reached is tried again this often.
const int kReconnectMs = 30 * 1000;
// Read again now and then even without a signal, in case one was missed.
const auto kRereadEvery = std::chrono::seconds(60);

// Property changes of both services in either form they send them (the standard
// properties interface, and NetworkManager's own PropertiesChanged signal), and the
// services coming and going on the bus.
const char *const kMatches[] = {
    "type='signal',sender='org.freedesktop.NetworkManager',member='PropertiesChanged'",
    "type='signal',sender='org.freedesktop.UPower',member='PropertiesChanged'",
    "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',"
    "arg0='org.freedesktop.NetworkManager'",
    "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',"
    "arg0='org.freedesktop.UPower'",
};

int noteChange(sd_bus_message *, void *userdata, sd_bus_error *)
{
    *static_cast<bool *>(userdata) = true;
    return 0;
}

// A property of a service that may be missing; false when it could not be read.
bool readTrivial(sd_bus *bus, const char *name, const char *path, const char *iface,
                 const char *property, char type, void *out)
{
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_get_property_trivial(bus, name, path, iface, property, &error, type, out);
    sd_bus_error_free(&error);
    return r >= 0;
}

} // namespace

PowerWatch::PowerWatch(uint32_t battery_below) : m_battery_below(battery_below) {}

PowerWatch::~PowerWatch()
{
    Stop();
}

int PowerWatch::Start()
{
    if (m_thread.joinable()) {
        return -1;
    }
    m_stop.store(false);
    try {
        m_thread = std::thread(&PowerWatch::run, this);
    } catch (const std::system_error &) {
        return -1;
    }
    return 0;
}

void PowerWatch::Stop()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop.store(true);
    }
    m_cond.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

bool PowerWatch::IsMeteredValue(uint32_t value)
{
    return value == 1 || value == 3;
}

bool PowerWatch::IsBatteryLow(bool on_battery, double percent, uint32_t threshold)
{
    return threshold > 0 && on_battery && percent < static_cast<double>(threshold);
}

bool PowerWatch::rest(int ms)
{
    std::unique_lock<std::mutex> guard(m_lock);
    m_cond.wait_for(guard, std::chrono::milliseconds(ms), [this] { return m_stop.load(); });
    return m_stop.load();
}

void PowerWatch::run()
{
    bool told_no_bus = false;
    while (!m_stop.load()) {
        sd_bus *bus = nullptr;
        int r = sd_bus_open_system(&bus);
        if (r < 0) {
            // An ordinary state of a server or a container: said once, not as an error.
            if (!told_no_bus) {
                Logger::LogMsg(Logger::L_INFO, kComponent,
                               "[INFO] power-watch.cpp(%d): no system bus (%s): metered "
                               "networks and the battery are not followed\n",
                               __LINE__, std::strerror(-r));
                told_no_bus = true;
            }
        } else {
            told_no_bus = false;
            sd_bus_set_method_call_timeout(bus, kCallTimeoutUsec);
            watchBus(bus);
            sd_bus_flush_close_unref(bus);
            // Nothing is known without the bus: the pause it caused ends.
            TransferGate::getInstance().SetMetered(false);
            TransferGate::getInstance().SetBatteryLow(false);
        }
        if (rest(kReconnectMs)) {
            break;
        }
    }
}

void PowerWatch::watchBus(void *opaque)
{
    sd_bus *bus = static_cast<sd_bus *>(opaque);
    bool changed = false;
    for (const char *rule : kMatches) {
        if (sd_bus_add_match(bus, nullptr, rule, noteChange, &changed) < 0) {
            Logger::LogMsg(Logger::L_INFO, kComponent,
                           "[INFO] power-watch.cpp(%d): the system bus refuses to watch "
                           "changes; metered networks and the battery are not followed\n",
                           __LINE__);
            return;
        }
    }
    readState(bus);
    auto next_read = std::chrono::steady_clock::now() + kRereadEvery;
    while (!m_stop.load()) {
        int r = 0;
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (r < 0) {
            return;
        }
        auto now = std::chrono::steady_clock::now();
        if (changed || now >= next_read) {
            changed = false;
            readState(bus);
            next_read = now + kRereadEvery;
            continue;
        }
        if (sd_bus_wait(bus, kBusWaitUsec) < 0) {
            return;
        }
    }
}

void PowerWatch::readState(void *opaque)
{
    sd_bus *bus = static_cast<sd_bus *>(opaque);
    uint32_t metered = 0;
    bool is_metered = readTrivial(bus, kNetworkName, kNetworkPath, kNetworkIface, "Metered", 'u',
                                  &metered) &&
                      IsMeteredValue(metered);
    bool low = false;
    if (m_battery_below > 0) {
        int on_battery = 0;
        double percent = 100.0;
        if (readTrivial(bus, kPowerName, kPowerPath, kPowerIface, "OnBattery", 'b',
                        &on_battery) &&
            on_battery != 0 &&
            readTrivial(bus, kPowerName, kDisplayPath, kDeviceIface, "Percentage", 'd',
                        &percent)) {
            low = IsBatteryLow(true, percent, m_battery_below);
        }
    }
    TransferGate &gate = TransferGate::getInstance();
    gate.SetMetered(is_metered);
    gate.SetBatteryLow(low);
    m_reads.fetch_add(1);
}
