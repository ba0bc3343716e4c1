#include "launcher/entry/launcher_log.h"

#include <memory>
#include <mutex>

#include "base/log.h"

namespace launcher {
namespace {

class FileSink final : public base::LogSink {
public:
    explicit FileSink(base::AppendFile file) : file_(std::move(file)) {}
    void write(std::string_view line) override {
        // A log that cannot be written must not stop the launcher.
        (void)file_.write(line);
    }

private:
    base::AppendFile file_;
};

base::Error openInto(const base::Path& file, base::Logger::Stamp stamp) {
    auto opened = base::AppendFile::open(file, 0600);
    if (!opened) return opened.error();
    base::logger().setStamp(stamp);
    base::logger().setSink(std::make_shared<FileSink>(std::move(*opened)));
    return base::Error();
}

}  // namespace

void rotateLauncherLog(const base::Path& file) {
    auto size = base::fileSize(file);
    if (!size || *size < kLogRotateBytes) return;
    base::Path one = file;
    one += ".1";
    base::Path two = file;
    two += ".2";
    (void)base::renameReplace(one, two);
    (void)base::renameReplace(file, one);
}

LogOpen openLauncherLog(std::string_view localAppData) {
    if (localAppData.empty()) return LogOpen::folderUnavailable;
    base::Path folder = base::pathFromText(localAppData) / "Vuro";
    if (base::createDirectories(folder, 0700)) return LogOpen::folderUnavailable;
    base::Path file = folder / "launcher.log";
    rotateLauncherLog(file);
    if (openInto(file, base::Logger::Stamp::seconds)) return LogOpen::fileUnavailable;
    return LogOpen::opened;
}

base::Error openLegacyLog(const base::Path& folder) {
    return openInto(folder / "launcher.log", base::Logger::Stamp::micros);
}

void closeLog() {
    base::logger().setSink(nullptr);
    base::logger().setStamp(base::Logger::Stamp::seconds);
}

}  // namespace launcher
