// The write loop and the flush of an open native file (a descriptor on
// Linux, a HANDLE on Windows), shared by the files of this library that
// write: the launcher log and the durable writer.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace base {

// Writes all of bytes, retrying short writes and interruptions.
[[nodiscard]] Error writeAllNative(std::intptr_t handle, std::string_view bytes);
// Flushes the file's data to the disk (fsync / FlushFileBuffers).
[[nodiscard]] Error flushNative(std::intptr_t handle);

}  // namespace base
