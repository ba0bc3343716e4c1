// Unpacking the packs of a first installation: each pack is a gzip stream
// (first member only) of a tar archive whose entries are regular files named
// by the SHA-256 of their content. Every object is written once from the
// archive to the first catalog path with that content; further paths with
// the same content are copied from that first file.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "orvelplan/catalog/update.h"
#include "orvelplan/store/installer.h"
#include "orvelplan/store/io.h"

namespace orvelplan {

// "paquete invalido": a pack that is damaged or holds what no pack may hold.
extern const base::Error errInvalidPack;

// The catalog entries of one installation grouped by content, and the
// folders already created (shared by every worker).
class freshTargets {
public:
    explicit freshTargets(const Manifest& catalog);
    // The entries with this content, in catalog order; null when none.
    const std::vector<File>* find(std::string_view sha256) const;
    // Records a created folder; false when it was recorded already.
    bool addFolder(const std::string& folder);
    // Whether the folder was recorded.
    bool hasFolder(const std::string& folder);

private:
    std::unordered_map<std::string, std::vector<File>> bySha256_;
    std::mutex mu_;
    std::unordered_set<std::string> folders_;
};

// Called for every file placed: key "./" + path, the written file's
// fingerprint (may be empty) and its sha256.
using freshPlacement =
    std::function<void(const std::string& key, const std::string& fingerprint, const std::string& sha256)>;

// Whether the entry's path is to be written: never the launcher, not an
// existing orvel.ini, a missing file yes, any other existing file after
// removing it.
[[nodiscard]] base::Result<bool> freshWritable(Installer& in, const File& entry);
// Creates the parent folders of key ("./" + path) once per folder.
[[nodiscard]] base::Error freshParents(Installer& in, freshTargets& targets, std::string_view key);
// Writes one object from stream to every entry (one content) that is to be written.
[[nodiscard]] base::Error extractObject(Installer& in, const base::Context& ctx, Reader& stream,
                                        const std::vector<File>& entries, freshTargets& targets,
                                        const freshPlacement& place);
// Unpacks the pack downloaded to part (a path inside the installation folder).
[[nodiscard]] base::Error extractPack(Installer& in, const base::Context& ctx, std::string_view part,
                                      freshTargets& targets, const freshPlacement& place);

}  // namespace orvelplan
