#include "base/durable_file.h"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace base {

namespace {
// Cleaning up after a failure that is already being reported.
void removeQuietly(const Path& p) {
    std::error_code ec;
    std::filesystem::remove(p, ec);
}
}  // namespace

NewFile::~NewFile() {
    (void)close();  // nothing left to report to
}

NewFile::NewFile(NewFile&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
    if (this != &other) {
        (void)close();
        handle_ = std::exchange(other.handle_, kNone);
    }
    return *this;
}

DurableFile::DurableFile(DurableFile&& other) noexcept
    : file_(std::move(other.file_)),
      temp_(std::exchange(other.temp_, Path())),
      target_(std::exchange(other.target_, Path())) {}

DurableFile& DurableFile::operator=(DurableFile&& other) noexcept {
    if (this != &other) {
        discard();
        file_ = std::move(other.file_);
        temp_ = std::exchange(other.temp_, Path());
        target_ = std::exchange(other.target_, Path());
    }
    return *this;
}

DurableFile::~DurableFile() {
    discard();
}

void DurableFile::discard() {
    (void)file_.close();
    if (!temp_.empty()) removeQuietly(temp_);
    temp_.clear();
}

Result<DurableFile> DurableFile::create(const Path& target, std::string_view tempName, unsigned mode) {
    DurableFile out;
    out.target_ = cleanPath(target);
    Path temp = out.target_.parent_path() / pathFromText(tempName);
    auto file = NewFile::create(temp, mode);
    if (!file) return fail(file.error());
    out.file_ = std::move(*file);
    out.temp_ = std::move(temp);
    return out;
}

Error DurableFile::write(std::string_view bytes) {
    return file_.writeAll(bytes);
}

Error DurableFile::commit(FolderSync sync) {
    Error err = flushClose(file_, Error());
    if (!err) err = replaceDurably(temp_, target_, sync);
    // After a successful move the temporary name is gone; nothing to remove.
    if (!err) temp_.clear();
    discard();
    return err;
}

Error createFoldersDurably(const Path& folder, unsigned mode) {
    const Path target = cleanPath(folder);
    // The folders that are missing now, innermost first.
    std::vector<Path> missing;
    for (Path p = target; !p.empty(); p = p.parent_path()) {
        std::error_code ec;
        if (std::filesystem::exists(p, ec) || ec) break;
        missing.push_back(p);
        if (p.parent_path() == p) break;
    }
    if (Error err = createDirectories(target, mode)) return err;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (Error err = syncFolder(it->parent_path())) return err;
    }
    return Error();
}

Error writeFileDurably(const Path& target, std::string_view bytes, std::string_view tempName, unsigned mode) {
    auto file = DurableFile::create(target, tempName, mode);
    if (!file) return file.error();
    if (Error err = file->write(bytes)) return err;  // the temporary file goes with file
    return file->commit();
}

Error placeFileDurably(const Path& temp, const Path& target, FolderSync sync) {
    Error err = syncFile(temp);
    if (!err) err = replaceDurably(temp, target, sync);
    if (err) removeQuietly(temp);
    return err;
}

}  // namespace base
