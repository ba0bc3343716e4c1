// A benchmark's scratch folder, removed with everything in it when it goes.
#pragma once

#include <filesystem>
#include <system_error>

namespace bench {

struct Folder {
    std::filesystem::path path;
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

}  // namespace bench
