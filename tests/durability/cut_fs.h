// A file system that remembers only what was made durable. A FUSE
// pass-through over a backing folder that keeps, beside the live tree, what
// a power cut could leave of it: for each file the content it had when it
// was last flushed, for each folder the entries it had when it was last
// flushed. At every flush (file or folder), at the end of the run and after a
// seeded sample of the other changes it takes a snapshot: the live tree and
// the durable one. crashStates turns one snapshot into the trees a cut at that
// moment could leave, under the model POSIX promises: data written since the
// last flush of its file may be lost, and each change of a folder's entries
// not followed by a flush of that folder may or may not survive, on its own.
// A rename is one change (it survives whole or not at all) that is durable
// once either of its folders is flushed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace durability {

using Content = std::shared_ptr<const std::string>;
using Entries = std::map<std::string, std::uint64_t>;  // name -> node

// What the model knows at one moment.
struct Snapshot {
    std::string label;  // what the moment was ("fsync <path>", "end", ...)
    int marker = 0;     // the last progress marker the writer had sent
    std::uint64_t root = 0;
    std::map<std::uint64_t, Entries> liveDirs, durableDirs;
    std::map<std::uint64_t, Content> liveData, durableData;
    std::map<std::uint64_t, unsigned> modes;
    std::set<std::uint64_t> dirs;  // the nodes that are folders
    // Rename groups: pending (folder node, name) keys that share one fate.
    std::vector<std::vector<std::pair<std::uint64_t, std::string>>> renames;
};

// One tree a cut could leave: relative path -> content (folders end in "/").
using Tree = std::map<std::string, std::string>;

// The trees a cut at snap could leave: every change kept with its data
// (what a kill leaves), every change kept without unflushed data, none kept,
// each change alone dropped and alone kept, and `random` seeded subsets.
// Duplicates are left out.
std::vector<Tree> crashStates(const Snapshot& snap, std::mt19937& rng, int random);

// Writes a tree into an empty folder.
void materialize(const Tree& tree, const std::filesystem::path& dir);
// Reads a folder (no links expected) into a tree.
Tree readTree(const std::filesystem::path& dir);

// The mount. Mounting needs /dev/fuse and the right to mount; error() says
// why it failed. Snapshots are taken on the FUSE thread; read them after
// unmount().
class CutFs {
public:
    // sample: probability that a change other than a flush gets a snapshot.
    CutFs(const std::filesystem::path& backing, const std::filesystem::path& mountpoint, double sample,
          unsigned seed, int markerFd = -1);
    ~CutFs();
    CutFs(const CutFs&) = delete;
    CutFs& operator=(const CutFs&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // Takes the final snapshot ("end") and unmounts.
    void unmount();
    const std::vector<Snapshot>& snapshots() const;
    int flushes() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::string error_;
};

}  // namespace durability
