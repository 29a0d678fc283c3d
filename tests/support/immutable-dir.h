// SPDX-License-Identifier: MPL-2.0
// A directory made immutable for a test: nothing can be created, renamed or removed in it,
// not even by root, which a plain mode would not stop. Needs CAP_LINUX_IMMUTABLE and a
// file system that keeps the attribute; tests skip where `set` fails.
#pragma once

#include <string>

class ImmutableDir
{
public:
    explicit ImmutableDir(std::string path) : m_path(std::move(path)) {}
    // Clears the attribute whatever the test left.
    ~ImmutableDir() { set(false); }
    ImmutableDir(const ImmutableDir &) = delete;
    ImmutableDir &operator=(const ImmutableDir &) = delete;

    // Sets or clears the attribute; false with errno when that is not possible here.
    bool set(bool on);

private:
    std::string m_path;
};
