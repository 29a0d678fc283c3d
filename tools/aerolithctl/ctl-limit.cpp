// SPDX-License-Identifier: MPL-2.0
// aerolithctl limit: the bandwidth limits of the daemon or of one connection. Limits set
// here are remembered and sent again whenever the daemon is started or linked, and win
// over the configuration until "limit --reset".
#include "ctl-limit.h"

#include "ctl-status-text.h"
#include "ctl-verbs.h"

#include "rate-limit.h"

namespace
{

std::string rateText(uint64_t rate)
{
    return rate == 0 ? std::string("none") : FormatRate(rate) + "/s";
}

// Reads --up or --down into the message; false (with the usage error) for a bad RATE.
bool copyRate(Args &args, const char *option, const char *member, PObject &msg)
{
    if (!args.has(option)) {
        return true;
    }
    uint64_t rate = 0;
    std::string why;
    if (!ParseRate(args.text(option), rate, why)) {
        args.error = std::string("--") + option + ": " + why;
        return false;
    }
    msg[member] = rate;
    return true;
}

// Prints the limits in force, the daemon's and each connection's.
int showLimits(const Options &opt)
{
    PObject request;
    request["action"] = "get_status";
    PObject reply;
    int status = exchangeMessage(opt, request, reply);
    if (status != EXIT_OK) {
        return status;
    }
    if (opt.json_output) {
        PObject limits;
        limits["limits"] = reply["limits"];
        PObject connections;
        if (reply["connection_list"].isArray()) {
            for (const PObject &c : reply["connection_list"].asArray()) {
                PObject item;
                item["connection_id"] = c["connection_id"];
                item["limits"] = c["limits"];
                connections.asArray().push_back(item);
            }
        }
        limits["connection_list"] = connections;
        printLine(limits);
        return EXIT_OK;
    }
    std::printf("daemon: %s\n", limitsText(reply["limits"]).c_str());
    if (reply["connection_list"].isArray()) {
        for (const PObject &c : reply["connection_list"].asArray()) {
            std::printf("connection %llu: %s\n",
                        static_cast<unsigned long long>(c["connection_id"].asUInt64()),
                        limitsText(c["limits"]).c_str());
        }
    }
    return EXIT_OK;
}

} // namespace

std::string limitsText(const PObject &limits)
{
    // The daemon leaves the member out while there is no limit and no traffic: the
    // members of a null read as 0.
    std::string text = "up " + rateText(limits["limit_up"].asUInt64()) + " (now " +
                       bytesText(limits["rate_up"].asUInt64()) + "/s), down " +
                       rateText(limits["limit_down"].asUInt64()) + " (now " +
                       bytesText(limits["rate_down"].asUInt64()) + "/s)";
    if (limits["user_set"].asBool()) {
        text += ", set with 'aerolithctl limit'";
    }
    return text;
}

int commandLimit(const Options &opt, Args &args)
{
    bool setting = args.has("up") || args.has("down");
    if (args.flag("reset")) {
        if (setting || args.has("connection-id")) {
            return args.usage("--reset drops every limit set here; it takes no other option");
        }
        PObject request;
        request["action"] = "set_limits";
        request["reset"] = true;
        return sendMessage(opt, request, "limits reset: the configured ones hold");
    }
    if (!setting) {
        if (args.has("connection-id")) {
            return args.usage("--connection-id needs --up or --down");
        }
        return showLimits(opt);
    }
    PObject request;
    request["action"] = "set_limits";
    uint64_t conn_id = 0;
    if (args.has("connection-id")) {
        if (!args.id("connection-id", conn_id)) {
            return args.usage();
        }
        request["connection_id"] = conn_id;
    }
    if (!copyRate(args, "up", "limit_up", request) ||
        !copyRate(args, "down", "limit_down", request)) {
        return args.usage();
    }
    std::string who = conn_id == 0 ? "daemon" : "connection " + std::to_string(conn_id);
    std::string done = who + " limits set:";
    done += request.hasMember("limit_up") ? " up " + rateText(request["limit_up"].asUInt64()) : "";
    done += request.hasMember("limit_down") ? " down " + rateText(request["limit_down"].asUInt64())
                                            : "";
    return sendMessage(opt, request, done);
}
