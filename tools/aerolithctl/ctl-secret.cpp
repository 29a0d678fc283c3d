// SPDX-License-Identifier: MPL-2.0
#include "ctl-secret.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>

namespace
{

const char kBlank[] = " \t\r\n\v\f";

// The first line that is not blank, without the white space around it (a pasted token often
// brings a space or a line end along, and a secret never has any); false when there is
// none.
bool firstLine(std::istream &in, std::string &line)
{
    while (std::getline(in, line)) {
        size_t begin = line.find_first_not_of(kBlank);
        if (begin != std::string::npos) {
            line = line.substr(begin, line.find_last_not_of(kBlank) - begin + 1);
            return true;
        }
    }
    line.clear();
    return false;
}

} // namespace

int readSecret(const Args &args, const SecretSource &source, bool &stdin_taken, std::string &value,
               std::string &error)
{
    std::string option = source.member;
    std::replace(option.begin(), option.end(), '_', '-');
    bool direct = args.has(option);
    bool from_file = args.has(source.file_option);
    if (direct && from_file) {
        error = "give " + std::string(source.what) + " once: --" + option + " or --" +
                source.file_option;
        return -1;
    }
    if (from_file) {
        std::ifstream in(args.text(source.file_option));
        if (!in) {
            error = "cannot read " + std::string(source.what) + " from " +
                    args.text(source.file_option);
            return -1;
        }
        firstLine(in, value); // a blank file leaves it empty, which is said below
    } else if (direct && args.text(option) == "-") {
        if (stdin_taken) {
            error = "standard input can give one secret only";
            return -1;
        }
        stdin_taken = true;
        if (!firstLine(std::cin, value)) {
            error = "no " + std::string(source.what) + " on standard input";
            return -1;
        }
    } else if (direct) {
        value = args.text(option);
    } else {
        const char *env = std::getenv(source.env);
        if (env == nullptr || *env == '\0') {
            return 0;
        }
        value = env;
    }
    if (value.empty()) {
        error = std::string(source.what) + " is empty";
        return -1;
    }
    return 1;
}
