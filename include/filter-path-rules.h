// SPDX-License-Identifier: MPL-2.0
// The paths a session leaves out of sync: the "black_path_prefix_selective_sync" rules of
// the [Common] section of its black-list file. They are read and rewritten in the file's
// own text, so that every other rule, comment and blank line stays where the user left
// it. Rules are session paths ("/docs/old"); a rule covers its path and everything below
// it, ASCII letter case ignored, as the filter evaluation matches them.
#pragma once

#include <string>
#include <vector>

// The path rules of a black-list file's text. 0, or -1 when the text is not a black list
// that the daemon would load (the parser's reason goes to standard error as it does for
// the daemon).
int ReadPathRules(const std::string &text, std::vector<std::string> &rules);

// The text with `path` added as a rule. 0, or -1 with `error` set when the text does not
// load or the path cannot be written as a rule (too long).
int AddPathRule(const std::string &text, const std::string &path, std::string &out,
                std::string &error);

// The text without the rules that `path` covers (the path itself and everything below
// it); `removed` names them. 0, or -1 with `error` set when the text does not load.
int RemovePathRules(const std::string &text, const std::string &path, std::string &out,
                    std::vector<std::string> &removed, std::string &error);

// The rule among `rules` that covers `path`, or null when none does.
const std::string *CoveringPathRule(const std::vector<std::string> &rules,
                                    const std::string &path);
