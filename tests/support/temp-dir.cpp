// SPDX-License-Identifier: MPL-2.0
#include "support/temp-dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace
{

std::string DefaultParent()
{
    // An empty TMPDIR is treated the same as an unset one and falls back to /tmp.
    const char *base = std::getenv("TMPDIR");
    return base && *base ? base : "/tmp";
}

} // namespace

TempDir::TempDir() : TempDir(DefaultParent()) {}

TempDir::TempDir(const std::string &parent)
{
    std::string pattern = parent + "/aerolith-test.XXXXXX";
    // mkdtemp fills in the XXXXXX through data(), directly in the string. The constructor throws
    // so that a test never runs without its directory.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = pattern;
}

TempDir::~TempDir()
{
    // The error_code overloads keep the destructor from throwing. Any error ends the walk, and
    // removal is still attempted.
    std::error_code ec;
    // Tests may leave read-only directories behind; make them writable before removal.
    for (auto it = std::filesystem::recursive_directory_iterator(m_path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Symlinked directories are skipped so that chmod never reaches a directory outside the
        // tree.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            chmod(it->path().c_str(), 0700);
        }
    }
    // The iterator does not visit the root itself, so the root is made writable separately before
    // everything is removed.
    chmod(m_path.c_str(), 0700);
    std::filesystem::remove_all(m_path, ec);
}

std::string TempDir::write(const std::string &name, const std::string &content) const
{
    std::string path = file(name);
    std::ofstream out(path, std::ios::binary);
    // Binary mode writes the content byte for byte.
    out << content;
    return path;
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool fileExists(const std::string &path)
{
    struct stat st;
    // lstat is used so that a dangling symlink still counts as existing.
    return lstat(path.c_str(), &st) == 0;
}
