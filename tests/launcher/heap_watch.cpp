// The replaced operator new and delete behind heap_watch.h. Every ordinary
// form is replaced, so that each block is made and freed here (the aligned
// forms keep the library's own pair and are not watched).
#include "tests/launcher/heap_watch.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace secretwatch {
namespace {
std::atomic<const void*> watched{nullptr};
std::atomic<std::size_t> watchedSize{0};
}  // namespace

std::atomic<int> verdict{-1};

void watch(const void* p, std::size_t size) {
    verdict = -1;
    watchedSize = size;
    watched = p;
}

void released(const unsigned char* p) {
    if (p == nullptr || p != watched.load()) return;
    verdict = std::all_of(p, p + watchedSize.load(), [](unsigned char b) { return b == 0; }) ? 1 : 0;
    watched = nullptr;
}
}  // namespace secretwatch

namespace testsupport {
namespace {
thread_local FreedBlockScan* scanning = nullptr;
}  // namespace

FreedBlockScan::FreedBlockScan(std::vector<std::string> needles) : needles_(std::move(needles)), outer_(scanning) {
    scanning = this;
}

FreedBlockScan::~FreedBlockScan() { scanning = outer_; }

void FreedBlockScan::look(const unsigned char* bytes, std::size_t size) {
    ++freed_;
    for (const std::string& n : needles_) {
        if (std::search(bytes, bytes + size, n.begin(), n.end(),
                        [](unsigned char b, char c) { return b == static_cast<unsigned char>(c); }) != bytes + size) {
            ++holding_;
            return;
        }
    }
}

}  // namespace testsupport

namespace {

// The block's size sits in front of it, in a head that keeps the default
// alignment of new.
constexpr std::size_t kHead = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

void* allocate(std::size_t size) noexcept {
    if (size > SIZE_MAX - kHead) return nullptr;
    auto* raw = static_cast<unsigned char*>(std::malloc(size + kHead));
    if (!raw) return nullptr;
    std::memcpy(raw, &size, sizeof size);
    return raw + kHead;
}

void* allocateOrThrow(std::size_t size) {
    for (;;) {
        if (void* p = allocate(size)) return p;
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    auto* bytes = static_cast<unsigned char*>(p);
    unsigned char* raw = bytes - kHead;
    std::size_t size = 0;
    std::memcpy(&size, raw, sizeof size);
    secretwatch::released(bytes);
    if (testsupport::FreedBlockScan* scan = testsupport::scanning) {
        testsupport::scanning = nullptr;  // what the scan itself frees is not counted
        scan->look(bytes, size);
        testsupport::scanning = scan;
    }
    std::free(raw);
}

}  // namespace

void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
