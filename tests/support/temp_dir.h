// A folder of its own under the temporary folder for one test, removed with
// everything in it afterwards, and small whole-file helpers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

namespace testsupport {

inline void put(const std::filesystem::path& p, std::string_view content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class TempDir {
public:
    explicit TempDir(std::string_view stem = "vuro-test") {
        std::random_device rd;
        std::uint64_t tag = static_cast<std::uint64_t>(rd()) << 32 | rd();
        path_ = std::filesystem::temp_directory_path() / (std::string(stem) + "-" + std::to_string(tag));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes a file below the folder, making its parents.
    void put(const std::string& rel, std::string_view bytes) const {
        std::filesystem::path p = path_ / std::filesystem::path(rel);
        std::filesystem::create_directories(p.parent_path());
        testsupport::put(p, bytes);
    }
    std::string get(const std::string& rel) const { return slurp(path_ / std::filesystem::path(rel)); }

private:
    std::filesystem::path path_;
};

}  // namespace testsupport
