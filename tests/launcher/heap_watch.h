// The launcher test programs replace operator new and delete (heap_watch.cpp):
// every block carries its size, so that delete can look at the bytes as the
// program left them before they go back to the heap. Secrets must be zeroed
// before that moment; these watches show whether they were.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

// Watches one heap buffer: when it is released, notes whether every byte was
// zero by then. On any thread.
namespace secretwatch {
extern std::atomic<int> verdict;  // -1 not released yet, 0 released with data, 1 released zeroed
void watch(const void* p, std::size_t size);
}  // namespace secretwatch

namespace testsupport {

// While it lives, looks at every block its own thread frees and counts those
// whose bytes hold any of the needles. Scans nest; the innermost one counts.
class FreedBlockScan {
public:
    explicit FreedBlockScan(std::vector<std::string> needles);
    ~FreedBlockScan();
    FreedBlockScan(const FreedBlockScan&) = delete;
    FreedBlockScan& operator=(const FreedBlockScan&) = delete;

    std::size_t freed() const { return freed_; }      // blocks freed
    std::size_t holding() const { return holding_; }  // of them, blocks that held a needle

    void look(const unsigned char* bytes, std::size_t size);

private:
    std::vector<std::string> needles_;
    FreedBlockScan* outer_ = nullptr;
    std::size_t freed_ = 0;
    std::size_t holding_ = 0;
};

}  // namespace testsupport
