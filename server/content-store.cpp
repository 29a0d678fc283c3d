// SPDX-License-Identifier: MPL-2.0
// Blobs, signatures and spool files of the server.
#include "server/content-store.h"

#include "conflict-rename.h"
#include "log.h"
#include "rsapi-cpp/api.h"
#include "rsapi-cpp/delta-file-reader.h"
#include "rsapi-cpp/file-reader.h"
#include "rsapi-cpp/md4.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

namespace srv
{

namespace
{

const char *kComponent = "aerolith_server";
// Size of the copy buffer AppendFile allocates once per call: 1 MiB.
const size_t kPiece = 1 << 20;

// Each byte becomes two lower-case digits, high nibble first, so the result is 2n characters long;
// for example the byte 0x3f gives "3f".
std::string Hex(const unsigned char *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// 1 when the directory was made now, 0 when it existed, -1 on failure (logged).
int MakeDir(const std::string &path)
{
    // Returns 1 only when this call created the directory; publish uses that to decide whether the
    // parent directory also needs a sync.
    if (mkdir(path.c_str(), 0700) == 0)
        return 1;
    if (errno == EEXIST)
        return 0;
    Logger::LogMsg(Logger::L_ERR, kComponent, "[ERROR] content-store.cpp(%d): mkdir %s: %d\n",
                   __LINE__, path.c_str(), errno);
    return -1;
}

// The shard is the hash's first two characters, so "ab12…" lands in directory "ab"; substr keeps a
// shorter string whole.
std::string Shard(const std::string &sha)
{
    return sha.substr(0, 2);
}

} // namespace

int SyncPath(const std::string &path)
{
    // A read-only descriptor is enough for fsync, so the same helper syncs both a file and a
    // directory entry.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int rc = fsync(fd);
    close(fd);
    return rc == 0 ? 0 : -1;
}

int WriteFileBytes(const std::string &path, const std::string &bytes)
{
    // O_TRUNC discards earlier contents of an existing file; mode 0600 applies only when the file
    // is created.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    size_t done = 0;
    while (done < bytes.size()) {
        // Short writes are resumed from where they stopped; a zero or negative return ends the
        // call with -1.
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            close(fd);
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    // The result of close is returned, since a deferred write error can surface there.
    return close(fd) == 0 ? 0 : -1;
}

int ReadFileBytes(const std::string &path, uint64_t max, std::string &bytes)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    // The size is checked before anything is allocated, so a file larger than max fails without
    // being read.
    if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) > max) {
        close(fd);
        return -1;
    }
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = read(fd, &bytes[done], bytes.size() - done);
        // A file that shrinks while being read ends the loop early, and the size mismatch below
        // turns that into -1.
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    return done == bytes.size() ? 0 : -1;
}

int AppendFile(const std::string &to, const std::string &from)
{
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return -1;
    // O_APPEND puts every write at the current end of the target, which is created if it is
    // missing.
    int out = open(to.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (out < 0) {
        close(in);
        return -1;
    }
    std::unique_ptr<char[]> buf(new char[kPiece]);
    int rc = 0;
    for (;;) {
        ssize_t n = read(in, buf.get(), kPiece);
        if (n == 0)
            break;
        // A write shorter than the piece read counts as a failure; the rest is not retried.
        if (n < 0 || write(out, buf.get(), static_cast<size_t>(n)) != n) {
            rc = -1;
            break;
        }
    }
    close(in);
    if (close(out) != 0)
        rc = -1;
    return rc;
}

int ContentStore::prepare()
{
    // Stops at the first directory that cannot be made; any made before it stay in place.
    for (const char *sub : {"/content", "/sig", "/spool"})
        if (MakeDir(m_root + sub) < 0)
            return -1;
    return 0;
}

std::string ContentStore::blobPath(const std::string &sha) const
{
    return m_root + "/content/" + Shard(sha) + "/" + sha;
}

std::string ContentStore::sigPath(const std::string &sha) const
{
    return m_root + "/sig/" + Shard(sha) + "/" + sha;
}

std::string ContentStore::newSpoolFile() const
{
    // Only a name collision (EEXIST) leads to another try, up to 16 names; any other error stops
    // at once.
    for (int attempt = 0; attempt < 16; ++attempt) {
        ustring name = TmpNameGen::getInstance()->getTmpPath(spoolDir());
        std::string path(name.c_str_utf8(), name.length());
        // O_EXCL reserves the name atomically, and the empty file remains as a placeholder for the
        // caller.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
            return path;
        }
        if (errno != EEXIST)
            break;
    }
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   "[ERROR] content-store.cpp(%d): cannot create a spool file: %d\n", __LINE__,
                   errno);
    return std::string();
}

Digester::Digester() : m_sha(EVP_MD_CTX_new(), EVP_MD_CTX_free)
{
    m_md4.init();
    // When allocation or initialisation fails, m_sha_ok stays false: MD4 and the size are still
    // fed, but finish returns -1.
    m_sha_ok = m_sha && EVP_DigestInit_ex(m_sha.get(), EVP_sha256(), nullptr) == 1;
}

void Digester::update(const void *data, size_t n)
{
    updateLane(0, data, n);
    updateLane(1, data, n);
}

void Digester::updateLane(int lane, const void *data, size_t n)
{
    if (lane == 0) {
        m_md4.update(data, n);
        // The size is counted on lane 0 only, so bytes fed through both lanes are counted once.
        m_size += n;
    } else if (m_sha_ok && EVP_DigestUpdate(m_sha.get(), data, n) != 1) {
        m_sha_ok = false;
    }
}

int Digester::finish(Digest &out)
{
    uint8_t md4_digest[MD4_DIGEST_BYTES];
    m_md4.final(md4_digest);
    unsigned char sha_digest[EVP_MAX_MD_SIZE];
    unsigned int sha_len = 0;
    if (!m_sha_ok || EVP_DigestFinal_ex(m_sha.get(), sha_digest, &sha_len) != 1)
        return -1;
    // Cleared so that a second finish returns -1 instead of reusing a finalised context.
    m_sha_ok = false;
    out.md4 = rs_md4_hex(md4_digest);
    out.sha256 = Hex(sha_digest, sha_len);
    out.size = m_size;
    return 0;
}

int ContentStore::hashFiles(const std::vector<std::string> &files, Digest &out)
{
    Digester d;
    // Both lane handlers are added to every reader, so each digest covers the files' bytes
    // concatenated in list order.
    DigestLaneHandler md4(d, 0), sha(d, 1);
    for (const std::string &file : files) {
        SimpleFileReader reader;
        // A fresh reader is used for each file; the first failure returns -1 without finishing the
        // digester.
        reader.setFile(ustring(file));
        if (reader.addHandler(&md4) != 0 || reader.addHandler(&sha) != 0 ||
            reader.readFile() != 0)
            return -1;
    }
    return d.finish(out);
}

int ContentStore::publish(const std::string &tmp, const std::string &top, const std::string &sha,
                          const std::string &name, bool durable)
{
    std::string shard = top + "/" + Shard(sha);
    // made == 1 means the shard's own entry in top is new and must be made durable too.
    int made = MakeDir(shard);
    if (made < 0)
        return -1;
    // The data is synced before the rename so that the final name cannot point at bytes not yet on
    // disk.
    if (durable && SyncPath(tmp) < 0)
        return -1;
    // rename replaces an existing entry of that name atomically.
    if (rename(tmp.c_str(), (shard + "/" + name).c_str()) != 0)
        return -1;
    if (!durable)
        return 0;
    if (SyncPath(shard) < 0)
        return -1;
    // The top directory changes only when a shard is made; a shard found in place may have
    // been made by a run that stopped before syncing it, so its first use syncs it too.
    {
        std::lock_guard<std::mutex> guard(m_synced_lock);
        // For example, a second blob going into a shard that already exists and was already synced
        // skips the top sync. A freshly made shard always syncs top.
        if (made == 0 && m_synced_shards.count(shard) != 0)
            return 0;
    }
    // The lock is not held during this fsync, so two threads may both sync top for the same shard.
    if (SyncPath(top) < 0)
        return -1;
    std::lock_guard<std::mutex> guard(m_synced_lock);
    m_synced_shards.insert(shard);
    return 0;
}

int ContentStore::importFile(const std::string &file, const std::string &sha)
{
    struct stat st;
    // An existing blob with the same hash is kept, and the incoming copy is deleted.
    if (stat(blobPath(sha).c_str(), &st) == 0) {
        unlink(file.c_str());
        return 0;
    }
    // When publish fails, file stays in place for the caller to handle.
    if (publish(file, m_root + "/content", sha, sha, true) < 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] content-store.cpp(%d): cannot store blob %s: %d\n", __LINE__,
                       sha.c_str(), errno);
        return -1;
    }
    return 0;
}

std::string ContentStore::signatureOf(const std::string &sha)
{
    std::string target = sigPath(sha);
    struct stat st;
    // A signature already in the cache is returned without being recomputed.
    if (stat(target.c_str(), &st) == 0)
        return target;
    std::string tmp = newSpoolFile();
    if (tmp.empty())
        return std::string();
    // A signature is a cache that can be made again: it is not worth an fsync.
    SimpleFileReader reader;
    reader.setFile(ustring(blobPath(sha)));
    reader.setSignature(ustring(tmp), 2048, 8);
    if (reader.readFile() < 0 || publish(tmp, m_root + "/sig", sha, sha, false) < 0) {
        unlink(tmp.c_str());
        return std::string();
    }
    return target;
}

std::string ContentStore::deltaPath(const std::string &sha) const
{
    return blobPath(sha) + ".delta";
}

int ContentStore::importDelta(const std::string &file, const std::string &sha)
{
    // The delta sits in the same shard as its blob would, under the name sha + ".delta".
    if (publish(file, m_root + "/content", sha, sha + ".delta", true) < 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] content-store.cpp(%d): cannot store the delta of %s: %d\n",
                       __LINE__, sha.c_str(), errno);
        return -1;
    }
    return 0;
}

int ContentStore::rebuild(const std::string &sha, const std::string &basis, const std::string &out)
{
    Digester digester;
    // Only the SHA-256 lane is attached, because the check compares the rebuilt bytes against sha
    // alone.
    DigestLaneHandler sha_lane(digester, 1);
    DeltaFileReader reader;
    reader.setFile(ustring(deltaPath(sha)), ustring(blobPath(basis)));
    reader.setNewFile(ustring(out));
    Digest got;
    if (reader.addHandler(&sha_lane) == 0 && reader.readFile() == 0 &&
        digester.finish(got) == 0 && got.sha256 == sha)
        return 0;
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   "[ERROR] content-store.cpp(%d): cannot rebuild %s from its delta over %s\n",
                   __LINE__, sha.c_str(), basis.c_str());
    // out is removed on every failure, including a hash mismatch, so callers must not unlink it
    // again.
    unlink(out.c_str());
    return -1;
}

int ContentStore::materialize(const std::string &sha, const std::string &basis)
{
    struct stat st;
    if (stat(blobPath(sha).c_str(), &st) == 0)
        return 0;
    std::string tmp = newSpoolFile();
    if (tmp.empty() || rebuild(sha, basis, tmp) < 0)
        return -1;
    // On success, importFile has either renamed tmp into content/ or deleted it because the blob
    // already existed.
    if (importFile(tmp, sha) < 0) {
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

std::string ContentStore::linkIntoSpool(const std::string &path) const
{
    std::string name = newSpoolFile();
    if (name.empty())
        return name;
    // newSpoolFile reserved the name with an empty file; the link takes its place.
    if (unlink(name.c_str()) == 0 && link(path.c_str(), name.c_str()) == 0)
        return name;
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   "[ERROR] content-store.cpp(%d): cannot lend %s to the spool: %d\n", __LINE__,
                   path.c_str(), errno);
    return std::string();
}

void ContentStore::cleanSpool(const std::vector<std::string> &keep) const
{
    DIR *dir = opendir(spoolDir().c_str());
    if (dir == nullptr)
        return;
    while (struct dirent *ent = readdir(dir)) {
        std::string name = ent->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = spoolDir() + "/" + name;
        // keep entries must be spelled exactly as spoolDir() + "/" + name to match. Entries unlink
        // cannot remove, such as directories, stay in the spool.
        if (std::find(keep.begin(), keep.end(), path) == keep.end())
            unlink(path.c_str());
    }
    closedir(dir);
}

} // namespace srv
