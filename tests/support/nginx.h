// Test support (Linux): nginx serving a folder (such as a published release)
// over HTTPS on one loopback address, port 8443. Nginx runs in the
// foreground as a child of the test program with its configuration, logs
// and temporary folders in a folder of its own, and is stopped when the
// object goes. Directives for the location (such as limit_rate) may be
// given. The access log records every request's Range header, status
// and body bytes, so tests can see real ranges at work.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/published_release.h"

namespace testsupport {

inline constexpr const char* kNginxBinary = "/usr/sbin/nginx";

inline bool nginxAvailable() {
    return std::filesystem::exists(kNginxBinary);
}

// nginx serving root over HTTPS on ip:8443. error() says why it is not running.
class Nginx {
public:
    Nginx(std::string ip, const std::filesystem::path& root, std::string_view certPem, std::string_view keyPem,
          const std::filesystem::path& prefix, int workers = 1, const std::string& locationDirectives = {})
        : ip_(std::move(ip)), prefix_(prefix) {
        namespace fs = std::filesystem;
        fs::create_directories(prefix_ / "tmp");
        writeAll(prefix_ / "cert.pem", certPem);
        writeAll(prefix_ / "key.pem", keyPem);
        const std::string p = prefix_.string();
        // Workers read the published files as whoever starts nginx.
        std::string conf = std::string(::geteuid() == 0 ? "user root;\n" : "") +
                           "daemon off;\n"
                           "worker_processes " +
                           std::to_string(workers) +
                           ";\n"
                           "pid " +
                           p +
                           "/nginx.pid;\n"
                           "error_log " +
                           p +
                           "/error.log warn;\n"
                           "events { worker_connections 256; }\n"
                           "http {\n"
                           "  log_format ranges '$request_uri $status \"$http_range\" $body_bytes_sent';\n"
                           "  access_log " +
                           p +
                           "/access.log ranges;\n"
                           "  client_body_temp_path " +
                           p +
                           "/tmp/body;\n"
                           "  proxy_temp_path " +
                           p +
                           "/tmp/proxy;\n"
                           "  fastcgi_temp_path " +
                           p +
                           "/tmp/fastcgi;\n"
                           "  uwsgi_temp_path " +
                           p +
                           "/tmp/uwsgi;\n"
                           "  scgi_temp_path " +
                           p +
                           "/tmp/scgi;\n"
                           "  default_type application/octet-stream;\n"
                           "  sendfile on;\n"
                           "  keepalive_requests 10000;\n"
                           "  server {\n"
                           "    listen " +
                           ip_ +
                           ":8443 ssl;\n"
                           "    ssl_certificate " +
                           p +
                           "/cert.pem;\n"
                           "    ssl_certificate_key " +
                           p +
                           "/key.pem;\n"
                           "    root " +
                           fs::absolute(root).string() +
                           ";\n"
                           "    location / { " +
                           locationDirectives +
                           " }\n"
                           "  }\n"
                           "}\n";
        writeAll(prefix_ / "nginx.conf", conf);
        pid_ = ::fork();
        if (pid_ < 0) {
            error_ = "fork";
            return;
        }
        if (pid_ == 0) {
            const std::string confPath = p + "/nginx.conf";
            const std::string errPath = p + "/error.log";
            ::execl(kNginxBinary, kNginxBinary, "-e", errPath.c_str(), "-p", p.c_str(), "-c", confPath.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Ready once the port accepts connections.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                error_ = "nginx termino al arrancar: " + readAll(prefix_ / "error.log");
                return;
            }
            if (accepts()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        error_ = "nginx no escucha en " + ip_ + ":8443: " + readAll(prefix_ / "error.log");
    }
    ~Nginx() { stop(); }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
    }

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    std::string origin() const { return "https://" + ip_ + ":8443"; }
    // One line per request: "<uri> <status> "<range>" <bytes>".
    std::vector<std::string> accessLog() const {
        std::vector<std::string> lines;
        std::istringstream in(readAll(prefix_ / "access.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    bool accepts() const {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0) return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(8443);
        ::inet_pton(AF_INET, ip_.c_str(), &a.sin_addr);
        bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        return ok;
    }

    std::string ip_;
    std::filesystem::path prefix_;
    pid_t pid_ = -1;
    std::string error_;
};

}  // namespace testsupport
