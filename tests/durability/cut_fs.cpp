#define FUSE_USE_VERSION 31
#include "tests/durability/cut_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <optional>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>

namespace durability {

namespace fs = std::filesystem;

namespace {

using Key = std::pair<std::uint64_t, std::string>;

std::string readFd(int fd) {
    std::string out;
    char buf[65536];
    off_t at = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    return out;
}

}  // namespace

struct CutFs::Impl {
    std::string backing;
    int root = -1;  // the backing folder
    struct fuse* fuse = nullptr;
    std::thread loop;
    bool mounted = false;
    std::mt19937 rng;
    double sample = 0;
    int markerFd = -1;
    int marker = 0;
    int flushCount = 0;

    std::uint64_t nextNode = 1;
    std::unordered_map<ino_t, std::uint64_t> nodeOf;  // live inode -> node
    std::map<std::uint64_t, Entries> durableDirs;
    std::map<std::uint64_t, Content> durableData;
    std::map<std::uint64_t, Content> goneData;  // files removed from the live tree: their last content
    std::set<std::uint64_t> dirs;               // every node that was ever a folder
    std::map<std::uint64_t, unsigned> modes;
    std::unordered_map<std::string, Content> interned;
    // Pending renames: each links two keys until one of their folders is flushed.
    std::vector<std::pair<Key, Key>> renames;
    std::vector<Snapshot> snaps;

    Content intern(std::string s) {
        auto it = interned.find(s);
        if (it != interned.end()) return it->second;
        auto c = std::make_shared<const std::string>(s);
        interned.emplace(std::move(s), c);
        return c;
    }

    static std::string rel(const char* path) {
        std::string p = path ? path : "/";
        while (!p.empty() && p.front() == '/') p.erase(0, 1);
        return p.empty() ? "." : p;
    }
    static std::pair<std::string, std::string> split(const char* path) {
        std::string p = rel(path);
        auto slash = p.rfind('/');
        if (slash == std::string::npos) return {".", p};
        return {p.substr(0, slash), p.substr(slash + 1)};
    }

    std::uint64_t node(ino_t ino, bool fresh = false) {
        auto it = nodeOf.find(ino);
        if (it != nodeOf.end() && !fresh) return it->second;
        std::uint64_t n = nextNode++;
        nodeOf[ino] = n;
        return n;
    }
    std::uint64_t nodeAt(const std::string& relPath, bool fresh = false) {
        struct stat st;
        if (::fstatat(root, relPath.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
        std::uint64_t n = node(st.st_ino, fresh);
        if (S_ISDIR(st.st_mode)) dirs.insert(n);
        modes[n] = st.st_mode & 07777;
        return n;
    }

    std::uint64_t nodeIn(int dirFd, const std::string& name) {
        struct stat st;
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
        std::uint64_t n = node(st.st_ino);
        if (S_ISDIR(st.st_mode)) dirs.insert(n);
        modes[n] = st.st_mode & 07777;
        return n;
    }

    // The entries of an open folder (the descriptor stays open).
    Entries entriesOf(int dirFd) {
        Entries out;
        int fd = ::dup(dirFd);
        if (fd < 0) return out;
        DIR* d = ::fdopendir(fd);
        ::rewinddir(d);
        while (struct dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            out[name] = nodeIn(dirFd, name);
        }
        ::closedir(d);
        return out;
    }

    Entries liveEntries(const std::string& relDir) {
        int fd = ::openat(root, relDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return {};
        Entries out = entriesOf(fd);
        ::close(fd);
        return out;
    }

    // The live tree from relDir down.
    void walk(const std::string& relDir, std::uint64_t dirNode, Snapshot& s) {
        Entries e = liveEntries(relDir);
        s.liveDirs[dirNode] = e;
        for (const auto& [name, n] : e) {
            const std::string p = relDir == "." ? name : relDir + "/" + name;
            if (dirs.contains(n)) {
                walk(p, n, s);
            } else {
                int fd = ::openat(root, p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
                if (fd < 0) continue;
                s.liveData[n] = intern(readFd(fd));
                ::close(fd);
            }
        }
    }

    void pollMarker() {
        if (markerFd < 0) return;
        char buf[64];
        for (;;) {
            struct pollfd p{markerFd, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return;
            ssize_t n = ::read(markerFd, buf, sizeof buf);
            if (n <= 0) return;
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] == '\n') ++marker;
            }
        }
    }

    void snapshot(std::string label) {
        pollMarker();
        Snapshot s;
        s.label = std::move(label);
        s.marker = marker;
        s.root = nodeAt(".");
        walk(".", s.root, s);
        s.durableDirs = durableDirs;
        s.durableData = durableData;
        for (const auto& [n, c] : goneData) {
            if (!s.liveData.contains(n)) s.liveData[n] = c;
        }
        s.modes = modes;
        s.dirs = dirs;
        // Keys linked by pending renames, grouped (union of chains).
        std::vector<std::vector<Key>> groups;
        for (const auto& [a, b] : renames) {
            std::vector<std::size_t> hit;
            for (std::size_t g = 0; g < groups.size(); ++g) {
                for (const Key& k : groups[g]) {
                    if (k == a || k == b) {
                        hit.push_back(g);
                        break;
                    }
                }
            }
            std::vector<Key> merged{a, b};
            for (auto it = hit.rbegin(); it != hit.rend(); ++it) {
                merged.insert(merged.end(), groups[*it].begin(), groups[*it].end());
                groups.erase(groups.begin() + static_cast<long>(*it));
            }
            groups.push_back(std::move(merged));
        }
        s.renames = std::move(groups);
        snaps.push_back(std::move(s));
    }

    void maybeSample(const char* what, const char* path) {
        if (sample <= 0) return;
        std::uniform_real_distribution<double> d(0, 1);
        if (d(rng) < sample) snapshot(std::string(what) + " " + rel(path));
    }

    // A folder flushed: its entries are durable, and so is every rename that touched it.
    void syncDir(int dirFd) {
        struct stat st;
        if (::fstat(dirFd, &st) != 0) return;
        const std::uint64_t n = node(st.st_ino);
        durableDirs[n] = entriesOf(dirFd);
        std::erase_if(renames, [&](const std::pair<Key, Key>& r) {
            if (r.first.first != n && r.second.first != n) return false;
            for (const Key& k : {r.first, r.second}) {
                if (k.first == n) continue;
                auto live = liveDirEntry(k.first, k.second);
                if (live) {
                    durableDirs[k.first][k.second] = *live;
                } else {
                    durableDirs[k.first].erase(k.second);
                }
            }
            return true;
        });
    }

    // The live binding of name in the folder node dir, found through the live tree.
    std::optional<std::uint64_t> liveDirEntry(std::uint64_t dir, const std::string& name) {
        std::optional<std::string> where = pathOf(dir);
        if (!where) return std::nullopt;
        Entries e = liveEntries(*where);
        auto it = e.find(name);
        if (it == e.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::string> pathOf(std::uint64_t dir) {
        std::function<std::optional<std::string>(const std::string&)> find =
            [&](const std::string& relDir) -> std::optional<std::string> {
            if (nodeAt(relDir) == dir) return relDir;
            for (const auto& [name, n] : liveEntries(relDir)) {
                if (!dirs.contains(n)) continue;
                auto got = find(relDir == "." ? name : relDir + "/" + name);
                if (got) return got;
            }
            return std::nullopt;
        };
        return find(".");
    }

    void noteGone(const std::string& relPath) {
        struct stat st;
        if (::fstatat(root, relPath.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
        std::uint64_t n = node(st.st_ino);
        int fd = ::openat(root, relPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return;
        goneData[n] = intern(readFd(fd));
        ::close(fd);
    }

    // Everything in the backing folder counts as durable at the start.
    void scan(const std::string& relDir) {
        std::uint64_t n = nodeAt(relDir);
        Entries e = liveEntries(relDir);
        durableDirs[n] = e;
        for (const auto& [name, child] : e) {
            const std::string p = relDir == "." ? name : relDir + "/" + name;
            if (dirs.contains(child)) {
                scan(p);
            } else {
                int fd = ::openat(root, p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
                if (fd >= 0) {
                    durableData[child] = intern(readFd(fd));
                    ::close(fd);
                }
            }
        }
    }
};

namespace {

CutFs::Impl* self() {
    return static_cast<CutFs::Impl*>(fuse_get_context()->private_data);
}

int err(int rc) {
    return rc == 0 ? 0 : -errno;
}

int opGetattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    auto* m = self();
    if (fi) return err(::fstat(static_cast<int>(fi->fh), st));
    return err(::fstatat(m->root, CutFs::Impl::rel(path).c_str(), st, AT_SYMLINK_NOFOLLOW));
}

int opOpendir(const char* path, struct fuse_file_info* fi) {
    int fd = ::openat(self()->root, CutFs::Impl::rel(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -errno;
    fi->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

int opReleasedir(const char*, struct fuse_file_info* fi) {
    ::close(static_cast<int>(fi->fh));
    return 0;
}

int opReaddir(const char*, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info* fi,
              enum fuse_readdir_flags) {
    int fd = ::dup(static_cast<int>(fi->fh));
    if (fd < 0) return -errno;
    DIR* d = ::fdopendir(fd);
    ::rewinddir(d);
    while (struct dirent* e = ::readdir(d)) {
        struct stat st{};
        st.st_ino = e->d_ino;
        st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
        if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
    }
    ::closedir(d);
    return 0;
}

int opFsyncdir(const char* path, int, struct fuse_file_info* fi) {
    auto* m = self();
    ++m->flushCount;
    m->snapshot("fsync " + CutFs::Impl::rel(path) + "/");
    m->syncDir(static_cast<int>(fi->fh));
    return 0;
}

int opMkdir(const char* path, mode_t mode) {
    auto* m = self();
    const std::string p = CutFs::Impl::rel(path);
    if (::mkdirat(m->root, p.c_str(), mode) != 0) return -errno;
    m->nodeAt(p, true);
    m->maybeSample("mkdir", path);
    return 0;
}

int opRmdir(const char* path) {
    auto* m = self();
    if (::unlinkat(m->root, CutFs::Impl::rel(path).c_str(), AT_REMOVEDIR) != 0) return -errno;
    m->maybeSample("rmdir", path);
    return 0;
}

int opUnlink(const char* path) {
    auto* m = self();
    const std::string p = CutFs::Impl::rel(path);
    m->noteGone(p);
    if (::unlinkat(m->root, p.c_str(), 0) != 0) return -errno;
    m->maybeSample("unlink", path);
    return 0;
}

int opRename(const char* from, const char* to, unsigned int flags) {
    auto* m = self();
    const std::string a = CutFs::Impl::rel(from), b = CutFs::Impl::rel(to);
    if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) return -EINVAL;
    if (!(flags & RENAME_NOREPLACE)) m->noteGone(b);
    if (::renameat2(m->root, a.c_str(), m->root, b.c_str(), flags) != 0) return -errno;
    auto [fromDir, fromName] = CutFs::Impl::split(from);
    auto [toDir, toName] = CutFs::Impl::split(to);
    m->renames.push_back({{m->nodeAt(fromDir), fromName}, {m->nodeAt(toDir), toName}});
    m->maybeSample("rename", to);
    return 0;
}

int opLink(const char*, const char*) {
    return -EPERM;
}
int opSymlink(const char*, const char*) {
    return -EPERM;
}

int opCreate(const char* path, mode_t mode, struct fuse_file_info* fi) {
    auto* m = self();
    const std::string p = CutFs::Impl::rel(path);
    struct stat before;
    const bool existed = ::fstatat(m->root, p.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0;
    int fd = ::openat(m->root, p.c_str(), fi->flags | O_CLOEXEC, mode);
    if (fd < 0) return -errno;
    fi->fh = static_cast<std::uint64_t>(fd);
    fi->direct_io = 1;
    m->nodeAt(p, !existed);
    m->maybeSample("create", path);
    return 0;
}

int opOpen(const char* path, struct fuse_file_info* fi) {
    auto* m = self();
    const std::string p = CutFs::Impl::rel(path);
    if (fi->flags & O_TRUNC) m->maybeSample("truncate", path);
    int fd = ::openat(m->root, p.c_str(), (fi->flags & ~O_NOFOLLOW) | O_CLOEXEC);
    if (fd < 0) return -errno;
    fi->fh = static_cast<std::uint64_t>(fd);
    fi->direct_io = 1;
    return 0;
}

int opRead(const char*, char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
    ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, off);
    return n < 0 ? -errno : static_cast<int>(n);
}

int opWrite(const char* path, const char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
    ssize_t n = ::pwrite(static_cast<int>(fi->fh), buf, size, off);
    if (n < 0) return -errno;
    self()->maybeSample("write", path);
    return static_cast<int>(n);
}

int opRelease(const char*, struct fuse_file_info* fi) {
    ::close(static_cast<int>(fi->fh));
    return 0;
}

int opFsync(const char* path, int, struct fuse_file_info* fi) {
    auto* m = self();
    ++m->flushCount;
    m->snapshot("fsync " + CutFs::Impl::rel(path));
    struct stat st;
    if (::fstat(static_cast<int>(fi->fh), &st) != 0) return -errno;
    // The handle may be write-only: read the same file through a handle of its own.
    const std::string proc = "/proc/self/fd/" + std::to_string(fi->fh);
    int fd = ::open(proc.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    m->durableData[m->node(st.st_ino)] = m->intern(readFd(fd));
    ::close(fd);
    return 0;
}

int opTruncate(const char* path, off_t size, struct fuse_file_info* fi) {
    auto* m = self();
    int rc = fi ? ::ftruncate(static_cast<int>(fi->fh), size)
                : ::truncate((m->backing + "/" + CutFs::Impl::rel(path)).c_str(), size);
    if (rc != 0) return -errno;
    m->maybeSample("truncate", path);
    return 0;
}

int opChmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
    auto* m = self();
    if (fi) return err(::fchmod(static_cast<int>(fi->fh), mode));
    return err(::fchmodat(m->root, CutFs::Impl::rel(path).c_str(), mode, 0));
}

int opUtimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
    auto* m = self();
    if (fi) return err(::futimens(static_cast<int>(fi->fh), tv));
    return err(::utimensat(m->root, CutFs::Impl::rel(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

int opStatfs(const char*, struct statvfs* st) {
    return err(::fstatvfs(self()->root, st));
}

int opAccess(const char* path, int mask) {
    return err(::faccessat(self()->root, CutFs::Impl::rel(path).c_str(), mask, 0));
}

void* opInit(struct fuse_conn_info*, struct fuse_config* cfg) {
    cfg->use_ino = 1;
    cfg->hard_remove = 1;
    cfg->nullpath_ok = 1;
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->kernel_cache = 0;
    return fuse_get_context()->private_data;
}

struct fuse_operations makeOps() {
    struct fuse_operations ops{};
    ops.init = opInit;
    ops.getattr = opGetattr;
    ops.opendir = opOpendir;
    ops.releasedir = opReleasedir;
    ops.readdir = opReaddir;
    ops.fsyncdir = opFsyncdir;
    ops.mkdir = opMkdir;
    ops.rmdir = opRmdir;
    ops.unlink = opUnlink;
    ops.rename = opRename;
    ops.link = opLink;
    ops.symlink = opSymlink;
    ops.create = opCreate;
    ops.open = opOpen;
    ops.read = opRead;
    ops.write = opWrite;
    ops.release = opRelease;
    ops.fsync = opFsync;
    ops.truncate = opTruncate;
    ops.chmod = opChmod;
    ops.utimens = opUtimens;
    ops.statfs = opStatfs;
    ops.access = opAccess;
    return ops;
}

}  // namespace

CutFs::CutFs(const fs::path& backing, const fs::path& mountpoint, double sample, unsigned seed, int markerFd)
    : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    m.backing = fs::absolute(backing).string();
    m.root = ::open(m.backing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    m.rng.seed(seed);
    m.sample = sample;
    m.markerFd = markerFd;
    if (m.root < 0) {
        error_ = "no se abre " + m.backing;
        return;
    }
    m.scan(".");
    static const struct fuse_operations ops = makeOps();
    const char* argv[] = {"cut_fs", "-o", "fsname=cutfs,subtype=cutfs", nullptr};
    struct fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    m.fuse = fuse_new(&args, &ops, sizeof ops, &m);
    fuse_opt_free_args(&args);
    if (!m.fuse) {
        error_ = "fuse_new fallo";
        return;
    }
    if (fuse_mount(m.fuse, mountpoint.c_str()) != 0) {
        error_ = "no se pudo montar FUSE en " + mountpoint.string();
        fuse_destroy(m.fuse);
        m.fuse = nullptr;
        return;
    }
    m.mounted = true;
    m.loop = std::thread([&m] { fuse_loop(m.fuse); });
}

void CutFs::unmount() {
    Impl& m = *impl_;
    if (!m.mounted) return;
    m.mounted = false;
    fuse_exit(m.fuse);
    fuse_unmount(m.fuse);
    if (m.loop.joinable()) m.loop.join();
    fuse_destroy(m.fuse);
    m.fuse = nullptr;
    m.snapshot("end");
}

CutFs::~CutFs() {
    unmount();
    if (impl_->root >= 0) ::close(impl_->root);
}

const std::vector<Snapshot>& CutFs::snapshots() const {
    return impl_->snaps;
}

int CutFs::flushes() const {
    return impl_->flushCount;
}

// ---- crash states ----

namespace {

struct Chooser {
    const Snapshot& s;
    // Fate of each pending group: true = the change survives.
    std::map<Key, std::size_t> groupOf;
    std::vector<bool> keep;
    bool keepData = false;

    std::optional<std::uint64_t> binding(std::uint64_t dir, const std::string& name) const {
        auto live = s.liveDirs.find(dir);
        auto durable = s.durableDirs.find(dir);
        std::optional<std::uint64_t> l, d;
        if (live != s.liveDirs.end()) {
            if (auto it = live->second.find(name); it != live->second.end()) l = it->second;
        }
        if (durable != s.durableDirs.end()) {
            if (auto it = durable->second.find(name); it != durable->second.end()) d = it->second;
        }
        if (l == d) return l;
        auto g = groupOf.find({dir, name});
        return keep.at(g->second) ? l : d;
    }

    void build(std::uint64_t dir, const std::string& prefix, Tree& out, std::set<std::uint64_t>& seen) const {
        if (!seen.insert(dir).second) return;
        std::set<std::string> names;
        if (auto it = s.liveDirs.find(dir); it != s.liveDirs.end())
            for (const auto& e : it->second) names.insert(e.first);
        if (auto it = s.durableDirs.find(dir); it != s.durableDirs.end())
            for (const auto& e : it->second) names.insert(e.first);
        for (const std::string& name : names) {
            auto n = binding(dir, name);
            if (!n) continue;
            const std::string p = prefix + name;
            const bool isDir = s.dirs.contains(*n);
            if (isDir) {
                out[p + "/"] = "";
                build(*n, p + "/", out, seen);
            } else {
                Content c;
                if (keepData) {
                    if (auto it = s.liveData.find(*n); it != s.liveData.end()) c = it->second;
                }
                if (!c) {
                    if (auto it = s.durableData.find(*n); it != s.durableData.end()) c = it->second;
                }
                out[p] = c ? *c : std::string();
            }
        }
    }
};

}  // namespace

std::vector<Tree> crashStates(const Snapshot& snap, std::mt19937& rng, int random) {
    Chooser base{snap, {}, {}, false};
    // Every (folder, name) whose live binding differs from its durable one.
    std::vector<Key> pending;
    std::set<std::uint64_t> folders;
    for (const auto& [d, e] : snap.liveDirs) folders.insert(d);
    for (const auto& [d, e] : snap.durableDirs) folders.insert(d);
    for (std::uint64_t d : folders) {
        std::set<std::string> names;
        if (auto it = snap.liveDirs.find(d); it != snap.liveDirs.end())
            for (const auto& e : it->second) names.insert(e.first);
        if (auto it = snap.durableDirs.find(d); it != snap.durableDirs.end())
            for (const auto& e : it->second) names.insert(e.first);
        for (const std::string& name : names) {
            std::optional<std::uint64_t> l, du;
            if (auto it = snap.liveDirs.find(d); it != snap.liveDirs.end())
                if (auto e = it->second.find(name); e != it->second.end()) l = e->second;
            if (auto it = snap.durableDirs.find(d); it != snap.durableDirs.end())
                if (auto e = it->second.find(name); e != it->second.end()) du = e->second;
            if (l != du) pending.push_back({d, name});
        }
    }
    std::size_t groups = 0;
    for (const auto& g : snap.renames) {
        bool any = false;
        for (const Key& k : g) {
            if (std::find(pending.begin(), pending.end(), k) != pending.end()) {
                if (!base.groupOf.contains(k)) base.groupOf[k] = groups;
                any = true;
            }
        }
        if (any) ++groups;
    }
    for (const Key& k : pending) {
        if (!base.groupOf.contains(k)) base.groupOf[k] = groups++;
    }

    std::vector<Tree> out;
    std::set<Tree> seen;
    auto add = [&](std::vector<bool> keep, bool keepData) {
        Chooser c = base;
        c.keep = std::move(keep);
        c.keepData = keepData;
        Tree t;
        std::set<std::uint64_t> visited;
        c.build(snap.root, "", t, visited);
        if (seen.insert(t).second) out.push_back(std::move(t));
    };
    add(std::vector<bool>(groups, true), true);
    add(std::vector<bool>(groups, true), false);
    add(std::vector<bool>(groups, false), false);
    for (std::size_t g = 0; g < groups; ++g) {
        std::vector<bool> dropOne(groups, true), keepOne(groups, false);
        dropOne[g] = false;
        keepOne[g] = true;
        add(dropOne, false);
        add(keepOne, false);
    }
    std::bernoulli_distribution coin(0.5);
    for (int r = 0; r < random && groups > 1; ++r) {
        std::vector<bool> keep(groups);
        for (std::size_t g = 0; g < groups; ++g) keep[g] = coin(rng);
        add(keep, coin(rng));
    }
    return out;
}

void materialize(const Tree& tree, const fs::path& dir) {
    fs::create_directories(dir);
    for (const auto& [path, content] : tree) {
        if (path.ends_with('/')) {
            fs::create_directories(dir / path.substr(0, path.size() - 1));
            continue;
        }
        std::ofstream o(dir / path, std::ios::binary);
        o.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
}

Tree readTree(const fs::path& dir) {
    Tree out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const std::string p = fs::relative(it->path(), dir).generic_string();
        if (it->is_directory()) {
            out[p + "/"] = "";
        } else {
            std::ifstream in(it->path(), std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            out[p] = ss.str();
        }
    }
    return out;
}

}  // namespace durability
