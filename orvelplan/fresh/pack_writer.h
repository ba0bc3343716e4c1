// Writing packs, for the administrators' publishing tool: a gzip stream of a
// ustar archive holding each object once, named by its SHA-256.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace orvelplan {

// One object of a pack: the file it is read from and what it must hold.
struct packObject {
    std::string sha256;  // 64 lower-case hex digits; the entry's name
    std::int64_t size = 0;
    base::Path source;
};

struct packWritten {
    std::string sha256;  // of the whole pack file
    std::int64_t size = 0;
};

// Writes a new pack at target (refusing an existing file) from objects, in
// their order; a source whose size or digest differs from the object's is
// refused and the partial pack removed.
[[nodiscard]] base::Result<packWritten> writePack(const base::Path& target, const std::vector<packObject>& objects);

}  // namespace orvelplan
