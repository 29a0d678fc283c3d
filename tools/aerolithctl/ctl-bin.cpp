// SPDX-License-Identifier: MPL-2.0
// aerolithctl bin: the items of a session's recycle bin (files that other computers removed
// and that this one kept), and "bin restore" to put items back where they were.
#include "ctl-verbs.h"

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace
{

// Gives "no" both when the member is missing and when it is false.
std::string flagText(const PObject &obj, const char *member)
{
    return obj.hasMember(member) && obj[member].asBool() ? "yes" : "no";
}

// A missing member counts as 0; for "time", 0 is shown as "-".
uint64_t numberOf(const PObject &obj, const char *member)
{
    return obj.hasMember(member) ? obj[member].asUInt64() : 0;
}

// Sends one list_bin request. A transport failure returns its status unchanged, while a refusal
// becomes a failure message. In JSON mode, a missing or non-array "items" prints as an empty
// array.
int listBin(const Options &opt, uint64_t sess_id)
{
    PObject request;
    request["action"] = "list_bin";
    request["session_id"] = sess_id;
    PObject reply;
    int status = exchangeMessage(opt, request, reply);
    if (status != EXIT_OK) {
        return status;
    }
    const std::string error = replyError(reply);
    if (!error.empty()) {
        return fail("the daemon refused: " + error);
    }
    PObject items = reply.hasMember("items") ? reply["items"] : PObject();
    if (opt.json_output) {
        json out;
        out["items"] = items.isArray() ? objectToJson(items) : json::array();
        std::printf("%s\n", out.dump().c_str());
        return EXIT_OK;
    }
    if (!items.isArray() || items.asArray().empty()) {
        std::printf("the recycle bin of session %llu is empty\n",
                    static_cast<unsigned long long>(sess_id));
        return EXIT_OK;
    }
    std::printf("%-12s %-20s %12s %-4s %s\n", "ITEM", "TIME", "SIZE", "DIR", "PATH");
    for (const PObject &item : items.asArray()) {
        // Stays "-" when the time is 0 or gmtime_r fails. 32 bytes easily hold the 20-character
        // UTC stamp.
        char when[32] = "-";
        const time_t t = static_cast<time_t>(numberOf(item, "time"));
        struct tm tm_utc;
        if (t != 0 && gmtime_r(&t, &tm_utc) != nullptr) {
            strftime(when, sizeof(when), "%Y-%m-%dT%H:%M:%SZ", &tm_utc);
        }
        std::printf("%-12s %-20s %12llu %-4s %s\n", textOf(item, "item").c_str(), when,
                    static_cast<unsigned long long>(numberOf(item, "size")),
                    flagText(item, "dir").c_str(), textOf(item, "path").c_str());
    }
    return EXIT_OK;
}

// Sends one restore_bin request per id, in the given order. A transport failure returns at once,
// with no summary printed. A refusal is recorded, and the loop goes on with the next id.
int restoreItems(const Options &opt, uint64_t sess_id, const std::vector<std::string> &ids)
{
    json restored_paths = json::array();
    json conflicts = json::array();
    json failed = json::array();
    for (const std::string &id : ids) {
        PObject request;
        request["action"] = "restore_bin";
        request["session_id"] = sess_id;
        request["item"] = ustring(id);
        PObject reply;
        std::string why;
        int status = exchangeMessage(opt, request, reply, &why);
        if (status != EXIT_OK) {
            return fail(why, status);
        }
        const std::string error = replyError(reply);
        if (!error.empty()) {
            failed.push_back({{"path", id}, {"reason", error}});
            if (!opt.json_output) {
                std::fprintf(stderr, "aerolithctl: %s: the daemon refused: %s\n", id.c_str(),
                             error.c_str());
            }
            continue;
        }
        const std::string path = textOf(reply, "path");
        restored_paths.push_back(path);
        const bool conflict = reply.hasMember("conflict") && reply["conflict"].asBool();
        if (conflict) {
            conflicts.push_back(path);
        }
        if (!opt.json_output) {
            std::printf("%s -> %s%s\n", id.c_str(), path.c_str(),
                        conflict ? " (its path was taken: placed beside it)" : "");
        }
    }
    if (opt.json_output) {
        json out;
        // "restored" is a count, whereas "conflicts" and "failed" list paths and ids.
        out["restored"] = restored_paths.size();
        out["conflicts"] = conflicts;
        out["failed"] = failed;
        std::printf("%s\n", out.dump().c_str());
    } else {
        std::printf("restored %zu of %zu items\n", restored_paths.size(), ids.size());
    }
    // Any single refused item makes the whole command exit EXIT_FAILED, even if the others were
    // restored.
    return failed.empty() ? EXIT_OK : EXIT_FAILED;
}

} // namespace

int commandBin(const Options &opt, Args &args)
{
    uint64_t sess_id = 0;
    // session-id must be present and at least 1. id sets the error text that usage prints.
    if (!args.require({"session-id"}) || !args.id("session-id", sess_id)) {
        return args.usage();
    }
    if (args.positional.empty()) {
        return listBin(opt, sess_id);
    }
    if (args.positional[0] != "restore") {
        return args.usage("bin takes no word but 'restore', not '" + args.positional[0] + "'");
    }
    // Every word after "restore" is an item id, passed on as given.
    std::vector<std::string> ids(args.positional.begin() + 1, args.positional.end());
    if (ids.empty()) {
        return args.usage("bin restore needs the items to put back");
    }
    return restoreItems(opt, sess_id, ids);
}
