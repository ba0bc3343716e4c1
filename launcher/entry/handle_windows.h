// An owned Win32 handle: closed when its owner goes; a moved-from one owns
// nothing. INVALID_HANDLE_VALUE is taken as no handle.
#pragma once

#include <windows.h>

#include <utility>

namespace launcher {

class ownedHandle {
public:
    ownedHandle() = default;
    explicit ownedHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    ~ownedHandle() { reset(); }
    ownedHandle(ownedHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    ownedHandle& operator=(ownedHandle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    ownedHandle(const ownedHandle&) = delete;
    ownedHandle& operator=(const ownedHandle&) = delete;
    HANDLE get() const { return h_; }
    HANDLE* address() { return &h_; }
    // Gives the handle up without closing it.
    HANDLE release() { return std::exchange(h_, nullptr); }
    void reset() {
        if (h_) CloseHandle(h_);
        h_ = nullptr;
    }

private:
    HANDLE h_ = nullptr;
};

}  // namespace launcher
