// The grant code from the console or from standard input (Windows).
#include <windows.h>

#include <memory>

#include "base/fs.h"
#include "launcher/account/grant_entry.h"

namespace launcher {
namespace {

class handleReader final : public grantReader {
public:
    handleReader(HANDLE h, bool owned) : h_(h), owned_(owned) {}
    ~handleReader() override {
        if (owned_ && h_ != INVALID_HANDLE_VALUE && h_ != nullptr) CloseHandle(h_);
    }
    handleReader(const handleReader&) = delete;
    handleReader& operator=(const handleReader&) = delete;

    byteRead readByte(std::uint8_t& byte) override {
        DWORD n = 0;
        if (!ReadFile(h_, &byte, 1, &n, nullptr)) {
            DWORD code = GetLastError();
            // A pipe whose writer has gone has simply ended.
            if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return byteRead{.got = n == 1, .end = true};
            return byteRead{.got = n == 1, .err = base::systemError("ReadFile", static_cast<long>(code))};
        }
        if (n == 0) return byteRead{.end = true};
        return byteRead{.got = true};
    }

private:
    HANDLE h_;
    bool owned_;
};

class handleWriter final : public grantWriter {
public:
    handleWriter(HANDLE h, bool owned) : h_(h), owned_(owned) {}
    ~handleWriter() override {
        if (owned_ && h_ != INVALID_HANDLE_VALUE && h_ != nullptr) CloseHandle(h_);
    }
    handleWriter(const handleWriter&) = delete;
    handleWriter& operator=(const handleWriter&) = delete;

    base::Error writeText(std::string_view text) override {
        while (!text.empty()) {
            DWORD n = 0;
            if (!WriteFile(h_, text.data(), static_cast<DWORD>(text.size()), &n, nullptr)) {
                return base::lastSystemError("WriteFile");
            }
            if (n == 0) return base::systemError("WriteFile", ERROR_WRITE_FAULT);
            text.remove_prefix(n);
        }
        return base::Error();
    }

private:
    HANDLE h_;
    bool owned_;
};

// Puts the console input mode back as it was first read.
struct restoreMode {
    HANDLE h = nullptr;
    DWORD mode = 0;
    bool armed = false;
    restoreMode() = default;
    restoreMode(const restoreMode&) = delete;
    restoreMode& operator=(const restoreMode&) = delete;
    ~restoreMode() {
        if (armed) SetConsoleMode(h, mode);
    }
};

}  // namespace

base::Result<base::SecretBytes> receiveGrant(bool fromStandardInput) {
    HANDLE in = nullptr;
    std::shared_ptr<handleReader> input;
    std::unique_ptr<handleWriter> output;
    int attempts = 1;
    if (fromStandardInput) {
        in = GetStdHandle(STD_INPUT_HANDLE);
        input = std::make_shared<handleReader>(in, false);
        output = std::make_unique<handleWriter>(GetStdHandle(STD_OUTPUT_HANDLE), false);
    } else {
        if (!AttachConsole(ATTACH_PARENT_PROCESS)) AllocConsole();
        in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
        if (in == INVALID_HANDLE_VALUE) return base::fail(errConsoleOpen);
        input = std::make_shared<handleReader>(in, true);
        HANDLE out = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 0, nullptr);
        if (out == INVALID_HANDLE_VALUE) return base::fail(errConsoleOpen);
        output = std::make_unique<handleWriter>(out, true);
        attempts = 3;
    }

    // Declared after the handles, so the mode is put back before they close.
    // A reader abandoned by the time-out keeps its own reference to the input.
    restoreMode restore;
    DWORD mode = 0;
    if (GetConsoleMode(in, &mode)) {
        if (!SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) return base::fail(errConsoleEcho);
        restore.h = in;
        restore.mode = mode;
        restore.armed = true;
    } else if (!fromStandardInput) {
        return base::fail(errConsoleInput);
    }
    // Standard input without a console mode is a pipe or a file: nothing echoes.
    return readGrant(input, *output, attempts, grantTimeLimit);
}

}  // namespace launcher
