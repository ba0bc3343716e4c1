#include "base/fs.h"

namespace base {

Path cleanPath(const Path& path) {
    Path p = path.lexically_normal();
    // "a/b/" has an empty file name; its parent is the folder itself.
    if (!p.empty() && !p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p;
}

AppendFile::~AppendFile() { close(); }

AppendFile::AppendFile(AppendFile&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        other.handle_ = kNone;
    }
    return *this;
}

}  // namespace base
