// SPDX-License-Identifier: MPL-2.0
// Secrets (a token, a proxy password) kept off the command line, where `ps` and the
// shell's history would show them: "--NAME -" reads standard input, "--NAME-file FILE" the
// file, and without either an environment variable is used. From standard input and files
// the first line that is not blank counts, without the white space around it.
#pragma once

#include "ctl-args.h"

#include <string>

struct SecretSource {
    const char *member;      // the message member, e.g. "session"
    const char *file_option; // e.g. "session-file"
    const char *env;         // e.g. "AEROLITH_SESSION"
    const char *what;        // e.g. "the token"
};

// 1 with `value` when the secret is given somewhere, 0 when nowhere, -1 with `error` when it
// is given twice or cannot be read. Standard input serves one secret only (`stdin_taken`).
int readSecret(const Args &args, const SecretSource &source, bool &stdin_taken, std::string &value,
               std::string &error);
