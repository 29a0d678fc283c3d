// SPDX-License-Identifier: MPL-2.0
#include "ctl-args.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

// Scans the options in declaration order and returns the first whose name matches exactly, or
// null. Both parse and id use it, so a name listed twice in a verb's table always resolves to its
// first entry.
const OptionDef *findOption(const VerbDef &verb_def, const std::string &name)
{
    for (const OptionDef &option : verb_def.options) {
        if (name == option.name) {
            return &option;
        }
    }
    return nullptr;
}

namespace
{

// Compares the whole word with each alias, skipping options that have none. A combined word such
// as "-fv" is never split, so it ends up as an unknown option.
const OptionDef *findAlias(const VerbDef &verb_def, const std::string &word)
{
    for (const OptionDef &option : verb_def.options) {
        if (option.alias != nullptr && word == option.alias) {
            return &option;
        }
    }
    return nullptr;
}

// Levenshtein distance kept in one rolling row. Before step i, row[j] is the distance between b's
// first j characters and a's first i-1 characters, and diagonal carries the old row[j-1]. For
// example, "sesion-id" against "session-id" gives 1, one insertion.
size_t editDistance(const std::string &a, const std::string &b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t above = row[j];
            // The three choices are deleting from a (the value above + 1), inserting into a (the
            // value to the left + 1), and replacing or matching (diagonal + 0 or 1).
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// " (did you mean --session-id?)" for a near miss, else empty.
std::string suggestion(const VerbDef &verb_def, const std::string &name)
{
    const OptionDef *best = nullptr;
    // Starting at 3 means only names within two edits are suggested. The strict < keeps the
    // earlier option when two names tie.
    size_t best_distance = 3;
    for (const OptionDef &option : verb_def.options) {
        size_t d = editDistance(name, option.name);
        if (d < best_distance) {
            best = &option;
            best_distance = d;
        }
    }
    return best == nullptr ? std::string() : std::string(" (did you mean --") + best->name + "?)";
}

// Builds the left column of the help table. An alias "-f" with name "force" and no value gives
// "-f, --force"; name "port" with value "N" gives "--port N".
std::string optionWords(const OptionDef &option)
{
    std::string words = std::string("--") + option.name;
    if (option.alias != nullptr) {
        words = std::string(option.alias) + ", " + words;
    }
    if (option.value != nullptr) {
        words += std::string(" ") + option.value;
    }
    return words;
}

void printUsageLine(FILE *out, const VerbDef &verb)
{
    // When the synopsis is empty, no trailing space is printed after the verb name.
    std::fprintf(out, "usage: aerolithctl [--state FILE] [--port N] [--json] %s%s%s\n", verb.name,
                 verb.synopsis[0] != '\0' ? " " : "", verb.synopsis);
}

} // namespace

// The match is exact and case-sensitive, so "TRUE" or "" fails. On failure, value is left as it
// was.
bool parseTruth(const std::string &text, uint64_t &value)
{
    if (text == "1" || text == "true" || text == "yes" || text == "on") {
        value = 1;
        return true;
    }
    if (text == "0" || text == "false" || text == "no" || text == "off") {
        value = 0;
        return true;
    }
    return false;
}

void printVerbHelp(const VerbDef &verb)
{
    printUsageLine(stdout, verb);
    std::printf("\n%s\n", verb.summary);
    if (verb.details != nullptr) {
        std::printf("\n%s\n", verb.details);
    }
    if (!verb.options.empty()) {
        std::printf("\noptions:\n");
        for (const OptionDef &option : verb.options) {
            std::printf("  %-28s %s\n", optionWords(option).c_str(), option.help);
        }
    }
    // These global options are appended to the help of every verb, whatever its own table holds.
    std::printf("\n  %-28s %s\n  %-28s %s\n  %-28s %s\n", "--json",
                "print what the daemon answers as JSON (for scripts)", "--state FILE",
                "the state file of 'aerolithctl start' (see 'aerolithctl --help')", "--port N",
                "the daemon's control port, instead of the state file's");
}

int usageError(const VerbDef &verb, const std::string &text)
{
    std::fprintf(stderr, "aerolithctl: %s\n", text.c_str());
    printUsageLine(stderr, verb);
    std::fprintf(stderr, "Run 'aerolithctl %s --help' for its options.\n", verb.name);
    return EXIT_USAGE;
}

bool Args::parse(const VerbDef &verb_def, const std::vector<std::string> &words)
{
    verb = &verb_def;
    bool only_positional = false;
    for (size_t i = 0; i < words.size() && error.empty(); ++i) {
        const std::string &word = words[i];
        // --help only sets a mark; later words are still read, so they can still produce an error.
        if (!only_positional && (word == "--help" || word == "-h")) {
            help = true;
            continue;
        }
        if (!only_positional && word == "--") {
            only_positional = true;
            continue;
        }
        // A lone "-" counts as positional because the word must be longer than one character.
        // After "--", every word is positional, even "--x".
        bool is_option = !only_positional && word.size() > 1 && word[0] == '-';
        if (!is_option) {
            // A verb whose word ends in "..." takes any number of them.
            const bool takes_many = verb_def.positional != nullptr &&
                                    std::string(verb_def.positional).find("...") !=
                                        std::string::npos;
            // Without "..." in its positional text, a verb takes at most one word; a second word
            // is an error.
            if (verb_def.positional == nullptr || (!positional.empty() && !takes_many)) {
                error = "unexpected argument: " + word;
            } else {
                positional.push_back(word);
            }
            continue;
        }
        std::string name;
        std::string value;
        bool has_value = false;
        const OptionDef *option = nullptr;
        // "--name=value" is split at the first '=', so "--port=8=9" gives name "port" and value
        // "8=9".
        if (word.compare(0, 2, "--") == 0) {
            name = word.substr(2);
            size_t eq = name.find('=');
            if (eq != std::string::npos) {
                value = name.substr(eq + 1);
                name.resize(eq);
                has_value = true;
            }
            option = findOption(verb_def, name);
            // "--no-X" sets the flag X to "0". This happens only when no option is literally named
            // "no-X", no "=" was given, and X is a flag (its value is null). For example,
            // "--no-force" stores force = "0".
            if (option == nullptr && !has_value && name.compare(0, 3, "no-") == 0) {
                const OptionDef *negated = findOption(verb_def, name.substr(3));
                if (negated != nullptr && negated->value == nullptr) {
                    option = negated;
                    name = negated->name;
                    value = "0";
                    has_value = true;
                }
            }
        } else {
            option = findAlias(verb_def, word);
        }
        if (option == nullptr) {
            // For an alias word, name is empty, so the message quotes the word itself, and the
            // suggestion measures that word against the long names.
            error = "unknown option " + (name.empty() ? word : "--" + name) + " for " + verb_def.name +
                    suggestion(verb_def, name.empty() ? word : name);
            break;
        }
        // Storing under the canonical name lets an alias and its long form share one key. So "-f
        // --force", or "--force --no-force", is reported as given more than once.
        name = option->name;
        if (values.count(name) != 0) {
            error = "--" + name + " is given more than once";
            break;
        }
        if (option->value == nullptr) {
            // A flag without "=value" means 1.
            uint64_t truth = 1;
            if (has_value && !parseTruth(value, truth)) {
                error = "--" + name + " takes no value but 0/1, yes/no or true/false, not '" +
                        value + "'";
                break;
            }
            values[name] = truth ? "1" : "0";
            continue;
        }
        if (!has_value) {
            // The next word is taken as the value unless there is none or it starts with "--" and
            // is longer than two characters. So "--dir --force" fails, while "-f", "-" or "--" are
            // accepted as the value.
            if (i + 1 >= words.size() ||
                (words[i + 1].size() > 2 && words[i + 1].compare(0, 2, "--") == 0)) {
                error = "--" + name + " needs a value (" + option->value + ")";
                break;
            }
            value = words[++i];
        } else if (value.empty()) {
            error = "--" + name + " needs a value (" + option->value + ")";
            break;
        }
        values[name] = value;
    }
    return error.empty();
}

std::string Args::text(const std::string &name) const
{
    auto it = values.find(name);
    // An absent option and an empty value both give "". Only flags can hold "0" or "1" here.
    return it == values.end() ? std::string() : it->second;
}

bool Args::flag(const std::string &name) const
{
    return text(name) == "1";
}

// Absent gives false with no error set. The digits-only check rejects "-1" (which strtoull would
// wrap around), "+5" and spaces. errno catches anything above 2^64-1. "007" is accepted as 7.
bool Args::number(const std::string &name, uint64_t min, uint64_t max, uint64_t &out)
{
    if (!has(name)) {
        return false;
    }
    std::string t = text(name);
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(t.c_str(), &end, 10);
    bool digits =
        !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || errno != 0 || v < min || v > max) {
        error = "--" + name + " needs a whole number from " + std::to_string(min) + " to " +
                std::to_string(max) + ", not '" + t + "'";
        return false;
    }
    out = v;
    return true;
}

bool Args::id(const std::string &name, uint64_t &out)
{
    // Only the exact text "0" gets this message, and --all is mentioned only when the verb defines
    // it. "00" falls through to number and gets the range message.
    if (has(name) && text(name) == "0") {
        error = "--" + name + " must be 1 or more" +
                (verb != nullptr && findOption(*verb, "all") != nullptr
                     ? std::string(" (use --all for every one)")
                     : std::string());
        return false;
    }
    return number(name, 1, UINT64_MAX, out);
}

// Absent gives false with no error, like number. On a bad word, out is left untouched.
bool Args::zeroOrOne(const std::string &name, uint64_t &out)
{
    if (!has(name)) {
        return false;
    }
    if (!parseTruth(text(name), out)) {
        error = "--" + name + " needs 0 or 1, not '" + text(name) + "'";
        return false;
    }
    return true;
}

bool Args::require(const std::vector<std::string> &names)
{
    // Names are checked in list order, and only the first missing one is reported.
    for (const std::string &name : names) {
        if (!has(name)) {
            error = std::string(verb != nullptr ? verb->name : "this verb") + " needs --" + name;
            return false;
        }
    }
    return true;
}

// verb is dereferenced here, so parse must have run first.
int Args::usage(const std::string &text) const
{
    return usageError(*verb, text.empty() ? error : text);
}
