// Holds a file as another program would, for the process tests:
// hold_file image|open <file> <signal folder>. "image" runs the file as a
// program created suspended (a launcher that hangs before it runs: its file
// is mapped as a running program's); "open" opens it for reading with read
// and delete sharing (a scanner). Writes <signal>/held once it holds the
// file and keeps it until <signal>/release appears (at most two minutes);
// "image" then ends the program it made.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: hold_file image|open FILE SIGNALS\n");
        return 2;
    }
    const std::string mode = argv[1];
    const std::filesystem::path file = std::filesystem::absolute(argv[2]);
    HANDLE held = nullptr;
    PROCESS_INFORMATION pi{};
    if (mode == "image") {
        std::wstring cmd = L"\"" + file.wstring() + L"\"";
        STARTUPINFOW info{};
        info.cb = sizeof info;
        if (!CreateProcessW(file.wstring().c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                            nullptr, &info, &pi)) {
            std::fprintf(stderr, "CreateProcessW: %lu\n", GetLastError());
            return 1;
        }
    } else if (mode == "open") {
        held = CreateFileW(file.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
        if (held == INVALID_HANDLE_VALUE) {
            std::fprintf(stderr, "CreateFileW: %lu\n", GetLastError());
            return 1;
        }
    } else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    const std::filesystem::path signals(argv[3]);
    std::ofstream(signals / "held") << "held\n";
    for (int i = 0; i < 1200 && !std::filesystem::exists(signals / "release"); ++i) Sleep(100);
    if (pi.hProcess) {
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, 5000);
    }
    if (held) CloseHandle(held);
    return 0;
}
