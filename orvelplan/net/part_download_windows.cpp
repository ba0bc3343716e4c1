#include <windows.h>

#include "base/fs.h"
#include "orvelplan/net/part_download.h"

namespace orvelplan {

base::Result<std::uint64_t> seekToEnd(OpenFile& file) {
    LARGE_INTEGER zero{};
    LARGE_INTEGER at{};
    if (!SetFilePointerEx(reinterpret_cast<HANDLE>(file.nativeHandle()), zero, &at, FILE_END)) {
        return base::fail(base::lastSystemError("seek"));
    }
    return static_cast<std::uint64_t>(at.QuadPart);
}

}  // namespace orvelplan
