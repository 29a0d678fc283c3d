// SPDX-License-Identifier: MPL-2.0
// The verb metered: whether transfers go on over a metered network connection, over the
// daemon's `on_metered` setting, and what is in force.
#include "ctl-verbs.h"

#include <cstdio>

namespace
{

// Three lines from the daemon's reply. A reply without "metered" or "paused" reads as not metered
// and running.
std::string meteredText(const PObject &reply)
{
    bool metered = reply.hasMember("metered") && reply["metered"].asBool();
    std::string choice = textOf(reply, "choice");
    std::string text = std::string("network connection: ") + (metered ? "metered" : "not metered") +
                       "\nover metered networks: ";
    // An "allow" or "deny" choice set with this verb wins; any other choice, none included, falls
    // back to the daemon's on_metered setting, which is quoted as the daemon sends it.
    if (choice == "allow") {
        text += "sync (aerolithctl metered allow)";
    } else if (choice == "deny") {
        text += "pause (aerolithctl metered deny)";
    } else {
        text += textOf(reply, "on_metered") + " (the on_metered setting)";
    }
    text += "\ntransfers: ";
    text += reply.hasMember("paused") && reply["paused"].asBool() ? "paused" : "running";
    return text + "\n";
}

} // namespace

int commandMetered(const Options &opt, Args &args)
{
    if (args.positional.size() > 1) {
        return args.usage("metered takes one word: allow, deny or auto");
    }
    PObject request;
    request["action"] = "metered";
    // Without a word the message carries no choice and only asks for the state; "auto" is sent
    // like the other two words.
    if (!args.positional.empty()) {
        const std::string &word = args.positional[0];
        if (word != "allow" && word != "deny" && word != "auto") {
            return args.usage("metered takes allow, deny or auto, not '" + word + "'");
        }
        request["choice"] = ustring(word);
    }
    PObject reply;
    int status = exchangeMessage(opt, request, reply);
    if (status != EXIT_OK) {
        return status;
    }
    // The exchange can succeed while the daemon still refuses; its error text then goes to fail
    // instead of the state being printed.
    std::string error = replyError(reply);
    if (!error.empty()) {
        return fail(error);
    }
    if (opt.json_output) {
        printLine(reply);
    } else {
        std::printf("%s", meteredText(reply).c_str());
    }
    return EXIT_OK;
}
