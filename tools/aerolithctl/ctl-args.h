// SPDX-License-Identifier: MPL-2.0
// The command line of one verb, checked against the verb's own options: an option the verb
// does not know, a missing or malformed value is a usage error, never ignored.
#pragma once

#include "ctl.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct OptionDef {
    const char *name;  // without the leading "--"
    const char *value; // what the value stands for ("N", "DIR"), or null for a flag
    const char *help;
    const char *alias; // a one-letter form ("-f"), or null
};

struct Args;

struct VerbDef {
    const char *name;
    int (*run)(const Options &opt, Args &args);
    const char *synopsis; // the arguments, as the usage line shows them
    const char *summary;
    std::vector<OptionDef> options;
    const char *positional; // the words the verb takes (send), or null; "..." in it: many
    const char *details;    // more help text, or null
};

// The verb of that name, or null.
const VerbDef *findVerb(const std::string &name);
// The verb's option of that name (without the leading "--"), or null.
const OptionDef *findOption(const VerbDef &verb_def, const std::string &name);

// Prints the verb's usage and options (standard output).
void printVerbHelp(const VerbDef &verb);
// Prints "aerolithctl: TEXT" and the verb's usage line to standard error; EXIT_USAGE.
int usageError(const VerbDef &verb, const std::string &text);

struct Args {
    const VerbDef *verb = nullptr;
    std::map<std::string, std::string> values; // option name -> value ("1" or "0" for flags)
    std::vector<std::string> positional;
    bool help = false;
    std::string error; // the first usage error found while reading values

    // Reads the verb's words. false (with `error` set) on an unknown option, a missing
    // value or a flag given a value that is not a truth word.
    bool parse(const VerbDef &verb_def, const std::vector<std::string> &words);

    bool has(const std::string &name) const { return values.count(name) != 0; }
    std::string text(const std::string &name) const;
    bool flag(const std::string &name) const;
    // A whole decimal number within [min, max]; false (with `error` set) when present but
    // not one. Absent: false without an error.
    bool number(const std::string &name, uint64_t min, uint64_t max, uint64_t &out);
    // An id of a session or connection: 1 or more (0 means "all" to the daemon and is asked
    // for with --all instead).
    bool id(const std::string &name, uint64_t &out);
    // 0 or 1 given as a number or a truth word.
    bool zeroOrOne(const std::string &name, uint64_t &out);
    // Names every option that must be present; false (with `error` set) when one is missing.
    bool require(const std::vector<std::string> &names);
    // The usage error of `error` (or of `text`); EXIT_USAGE.
    int usage(const std::string &text = std::string()) const;
};

// "1", "true", "yes", "on" -> 1; "0", "false", "no", "off" -> 0.
bool parseTruth(const std::string &text, uint64_t &value);
