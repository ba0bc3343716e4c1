// The stand-alone fake account service (vuro_account_service) as a child
// process of a native test: started on a loopback address, switched through
// its control file, its request log read back, stopped with SIGTERM. The
// program's command line and switches are described at the top of
// account_service_main.cpp.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/entry/config.h"
#include "orvelplan/catalog/json.h"
#include "tests/launcher/wait_until.h"
#include "tests/support/temp_dir.h"

namespace launcher::accounttest {

// One line of the program's request log.
struct RequestRecord {
    std::string method;
    std::string path;
    std::string contentType;
    int status = 0;  // 0: closed without an answer
    std::string body;
    std::string answer;

    template <class V>
    void jsonFields(V& v) {
        v("method", method);
        v("path", path);
        v("content_type", contentType);
        v("status", status);
        v("body", body);
        v("answer", answer);
    }
};

class AccountServiceProgram {
public:
    // Starts the program with --listen, --control, --log and --tls-dir in dir
    // and the extra arguments; waits for its "ready" line.
    AccountServiceProgram(const std::string& program, const std::filesystem::path& dir, const std::string& listen,
                          const std::vector<std::string>& extra)
        : dir_(dir) {
        std::vector<std::string> args = {program, "--listen",     listen,      "--control",           control(),
                                         "--log", log().string(), "--tls-dir", (dir / "tls").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        stdout_ = out[0];
        if (pid_ < 0) return;
        // The three lines it prints once it listens (or nothing when it fails).
        std::string text;
        char chunk[256];
        while (text.find("ready\n") == std::string::npos) {
            const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
            if (n <= 0) break;
            text.append(chunk, static_cast<std::size_t>(n));
        }
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("service_url=")) serviceURL_ = line.substr(12);
            if (line.starts_with("spki_sha256=")) pin_ = line.substr(12);
        }
    }
    ~AccountServiceProgram() { (void)stop(); }
    AccountServiceProgram(const AccountServiceProgram&) = delete;
    AccountServiceProgram& operator=(const AccountServiceProgram&) = delete;

    bool ready() const { return pid_ > 0 && !serviceURL_.empty() && pin_.size() == 64; }
    const std::string& serviceURL() const { return serviceURL_; }
    const std::string& pin() const { return pin_; }

    // Account-mode settings for this service with its printed pin.
    config settings() const {
        config c;
        c.Mode = "account";
        c.IP = "10.0.0.5";
        c.ServiceURL = serviceURL_;
        c.SPKI = pin_;
        return c;
    }

    std::string control() const { return (dir_ / "control").string(); }
    std::filesystem::path log() const { return dir_ / "requests.log"; }

    // Writes the control text whole and waits until the program acknowledges
    // it; returns the acknowledgment (the text itself, or "refused: ...").
    std::string set(const std::string& text) const {
        const std::filesystem::path tmp = control() + ".tmp", applied = control() + ".applied";
        // The program acknowledges changes only.
        if (testsupport::slurp(control()) == text) {
            return testsupport::slurp(applied);
        }
        std::filesystem::remove(applied);
        testsupport::put(tmp, text);
        std::filesystem::rename(tmp, control());
        std::string ack;
        (void)testsupport::waitUntil([&] {
            if (!std::filesystem::exists(applied)) return false;
            ack = testsupport::slurp(applied);
            return true;
        });
        return ack;
    }

    // The request log so far; a line that does not decode shows as a record
    // with the method "(unreadable)".
    std::vector<RequestRecord> requests() const {
        std::vector<RequestRecord> out;
        std::istringstream lines(testsupport::slurp(log()));
        for (std::string line; std::getline(lines, line);) {
            RequestRecord r;
            if (orvelplan::decode(line, r)) r.method = "(unreadable)";
            out.push_back(r);
        }
        return out;
    }

    // Sends SIGTERM and waits (up to 20 s, then SIGKILL); returns the wait
    // status, or -1 when there was no process.
    int stop() {
        if (stdout_ >= 0) ::close(stdout_);
        stdout_ = -1;
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        int status = 0;
        const bool ended = testsupport::waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        return status;
    }

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int stdout_ = -1;
    std::string serviceURL_;
    std::string pin_;
};

}  // namespace launcher::accounttest
