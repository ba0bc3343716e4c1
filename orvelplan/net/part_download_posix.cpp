#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "orvelplan/net/part_download.h"

namespace orvelplan {

base::Result<std::uint64_t> seekToEnd(OpenFile& file) {
    const off_t at = ::lseek(static_cast<int>(file.nativeHandle()), 0, SEEK_END);
    if (at < 0) return base::fail(base::systemError("seek", errno));
    return static_cast<std::uint64_t>(at);
}

}  // namespace orvelplan
