// vuro_account_service: a stand-alone fake of the game's account service for
// the tests that run the real launcher against real servers on loopback. It
// serves the three calls of the account protocol over HTTPS with a pinned
// certificate, and has switches a test flips while it runs.
//
//   vuro_account_service --listen IP:PORT [--user NAME:PASSWORD]... [--tls-dir DIR]
//                        [--control FILE] [--log FILE] [--seed TEXT] [--expires-in N]
//
// --listen IP:PORT      a 127.x.y.z address; port 0 lets the system choose.
// --user NAME:PASSWORD  an account that enroll accepts (repeatable); the password
//                       is everything after the first ':'.
// --tls-dir DIR         reuses DIR/key.pem and DIR/cert.pem when both exist (the
//                       pin then survives a restart on the same IP); otherwise
//                       makes a test CA and a certificate for IP (valid 30 days)
//                       and writes DIR/ca.pem, cert.pem and key.pem. Writes the pin
//                       to DIR/pin.txt either way. Without it the certificate lives
//                       only in memory.
// --control FILE        the switches, re-read on every request and every 10 ms
//                       (see below). A missing file means every switch at rest.
// --log FILE            appends one JSON line per request:
//                         {"method","path","content_type","status","body","answer"}
//                       status 0: closed without an answer. The bodies are
//                       recorded as received, passwords, device keys and grants
//                       included, so name a file outside every folder whose
//                       files the test checks for secrets (the launcher's folder,
//                       LOCALAPPDATA, the Wine prefix).
// --seed TEXT           device keys derive from it, so keys issued by one run are
//                       accepted by the next with the same seed (default: random).
// --expires-in N        the grant's validity in seconds as answered (default 60).
//
// Once listening it prints, and flushes, three lines on stdout:
//   service_url=https://IP:PORT
//   spki_sha256=<64 hex digits>
//   ready
// (the first two are orvel.ini lines as they stand). SIGTERM or SIGINT: stops
// listening, ends open connections and exits with status 0. Secrets go only to
// --log: stdout has the URL and the pin, stderr complaints about the control
// file.
//
// The calls: POST /v1/enroll {"username","password","launcher_version"} answers
// {"device_key":"VR1_<n>_<64 hex>"} (the launcher's deviceKeyPrefix, n counting
// enrollments from 1) for a configured user (401 otherwise);
// POST /v1/grant {"key","launcher_version"} answers {"grant":"<digits>",
// "expires_in":N} for a key this service issued (401 otherwise); GET /v1/health
// answers {"ok":true}. A POST without "Content-Type: application/json" gets 415,
// a body of another shape 400, another path 404, another method 405.
//
// The control file: lines KEY=VALUE, '#' starts a comment line.
//   enroll=ACTION, grant=ACTION, health=ACTION   what that call answers:
//       ok         the proper answer (the default)
//       NNN        that status (100-599) with {"error":"NNN"}; a 3xx adds a Location
//       malformed  status 200 with a body that is not complete JSON
//       close      reads the request and closes the connection without an answer
//       false      (health only) status 200 with {"ok":false}
//   slow=MS      waits MS milliseconds (0-600000) before answering any request
//   down=1       stops listening (connections are refused); down=0 or no line:
//                listening again on the same address and port
// Write the file whole (a temporary file, then rename). Every change is
// acknowledged in FILE.applied: a copy of the text once it is in force, or
// "refused: <why>" for a text that is not understood (the previous switches
// then stay). A test waits for the acknowledgment before it relies on a change.
#include <pthread.h>
#include <signal.h>

#include <cctype>
#include <ctime>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

#include "launcher/account/account_client.h"
#include "orvelplan/catalog/crypto.h"
#include "orvelplan/catalog/json.h"
#include "tests/launcher/account_service_fixture.h"
#include "tests/launcher/account_service_program.h"

namespace {

using namespace launcher::accounttest;
namespace fs = std::filesystem;
namespace ts = orvelplan::testsupport;

struct Options {
    std::string ip;
    std::uint16_t port = 0;
    std::map<std::string, std::string> users;
    std::string tlsDir;
    std::string control;
    std::string log;
    std::string seed;
    long long expiresIn = 60;
};

struct Switches {
    std::string enroll = "ok";
    std::string grant = "ok";
    std::string health = "ok";
    int slowMs = 0;
    bool down = false;
};

struct EnrollRequest {
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::int64_t> launcherVersion;
    template <class V>
    void jsonFields(V& v) {
        v("username", username);
        v("password", password);
        v("launcher_version", launcherVersion);
    }
};

struct GrantRequest {
    std::optional<std::string> key;
    std::optional<std::int64_t> launcherVersion;
    template <class V>
    void jsonFields(V& v) {
        v("key", key);
        v("launcher_version", launcherVersion);
    }
};

struct Reply {
    Reply() = default;  // closes without answering
    Reply(int s, std::string b, std::string e = {}) : status(s), body(std::move(b)), extra(std::move(e)) {}
    // A status with {"error":"<status>"}.
    static Reply error(int s) { return {s, R"({"error":")" + std::to_string(s) + R"("})"}; }

    int status = 0;
    std::string body;
    std::string extra;  // header lines
};

[[noreturn]] void usage(const std::string& why) {
    std::cerr << "vuro_account_service: " << why << "\n"
              << "usage: vuro_account_service --listen IP:PORT [--user NAME:PASSWORD]... [--tls-dir DIR]\n"
                 "                            [--control FILE] [--log FILE] [--seed TEXT] [--expires-in N]\n";
    std::exit(2);
}

std::optional<long long> number(std::string_view text, long long lo, long long hi) {
    if (text.empty() || text.size() > 12) return std::nullopt;
    long long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    if (n < lo || n > hi) return std::nullopt;
    return n;
}

Options parseArgs(int argc, char** argv) {
    Options o;
    bool listen = false;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--help") usage("a fake account service for the tests");
        if (i + 1 >= argc) usage(flag + " needs a value");
        const std::string value = argv[++i];
        if (flag == "--listen") {
            const auto colon = value.rfind(':');
            if (colon == std::string::npos) usage("--listen takes IP:PORT");
            o.ip = value.substr(0, colon);
            const auto port = number(value.substr(colon + 1), 0, 65535);
            // Tests only ever serve on loopback.
            if (!port || !launcher::ipv4(o.ip) || !o.ip.starts_with("127.")) usage("--listen takes 127.x.y.z:PORT");
            o.port = static_cast<std::uint16_t>(*port);
            listen = true;
        } else if (flag == "--user") {
            const auto colon = value.find(':');
            if (colon == std::string::npos || colon == 0) usage("--user takes NAME:PASSWORD");
            o.users[value.substr(0, colon)] = value.substr(colon + 1);
        } else if (flag == "--tls-dir") {
            o.tlsDir = value;
        } else if (flag == "--control") {
            o.control = value;
        } else if (flag == "--log") {
            o.log = value;
        } else if (flag == "--seed") {
            o.seed = value;
        } else if (flag == "--expires-in") {
            const auto n = number(value, 0, 1000000000);
            if (!n) usage("--expires-in takes a number");
            o.expiresIn = *n;
        } else {
            usage("unknown option " + flag);
        }
    }
    if (!listen) usage("--listen is required");
    if (o.seed.empty()) {
        std::random_device rd;
        for (int i = 0; i < 4; ++i) o.seed += std::to_string(rd()) + "-";
    }
    return o;
}

bool actionValid(std::string_view action, bool health) {
    if (action == "ok" || action == "malformed" || action == "close") return true;
    if (action == "false") return health;
    return action.size() == 3 && number(action, 100, 599).has_value();
}

// The switches of a control text; nullopt (and why) for a text not understood.
std::optional<Switches> parseSwitches(std::string_view text, std::string& why) {
    Switches s;
    while (!text.empty()) {
        const auto eol = text.find('\n');
        std::string line(text.substr(0, eol));
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.erase(0, 1);
        if (line.empty() || line.front() == '#') continue;
        const auto eq = line.find('=');
        const std::string key = line.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
        if (key == "enroll" || key == "grant" || key == "health") {
            if (!actionValid(value, key == "health")) {
                why = "unknown action in " + line;
                return std::nullopt;
            }
            (key == "enroll" ? s.enroll : key == "grant" ? s.grant : s.health) = value;
        } else if (key == "slow") {
            const auto ms = number(value, 0, 600000);
            if (!ms) {
                why = "slow takes milliseconds: " + line;
                return std::nullopt;
            }
            s.slowMs = static_cast<int>(*ms);
        } else if (key == "down") {
            if (value != "0" && value != "1") {
                why = "down takes 0 or 1: " + line;
                return std::nullopt;
            }
            s.down = value == "1";
        } else {
            why = "unknown line " + line;
            return std::nullopt;
        }
    }
    return s;
}

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const fs::path& path, std::string_view bytes) {
    const fs::path tmp = path.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        ts::check(static_cast<bool>(out.flush()), "writing a file");
    }
    fs::rename(tmp, path);
}

std::string keyPEM(EVP_PKEY* key) {
    BioPtr mem(BIO_new(BIO_s_mem()));
    ts::check(mem && PEM_write_bio_PrivateKey(mem.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
    char* data = nullptr;
    const long n = BIO_get_mem_data(mem.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

// The server's key and certificate: reused from the TLS folder, or made now.
Identity identity(const Options& o) {
    const fs::path dir = o.tlsDir;
    if (!o.tlsDir.empty() && fs::exists(dir / "key.pem") && fs::exists(dir / "cert.pem")) {
        Identity id;
        const std::string key = readFile((dir / "key.pem").string()).value_or("");
        const std::string cert = readFile((dir / "cert.pem").string()).value_or("");
        BioPtr kb(BIO_new_mem_buf(key.data(), static_cast<int>(key.size())));
        BioPtr cb(BIO_new_mem_buf(cert.data(), static_cast<int>(cert.size())));
        id.key.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
        id.cert.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
        ts::check(id.key && id.cert, "reading key.pem and cert.pem");
        return id;
    }
    const AccountCA ca;
    const std::string names = "IP:" + o.ip;
    Identity id = ca.issue(CertShape{.altNames = names.c_str(), .notAfter = 30L * 86400});
    if (!o.tlsDir.empty()) {
        fs::create_directories(dir);
        writeFile(dir / "ca.pem", ca.pem());
        writeFile(dir / "cert.pem", ts::certificatePEM(id.cert.get()));
        writeFile(dir / "key.pem", keyPEM(id.key.get()));
    }
    return id;
}

class Service {
public:
    explicit Service(Options o) : o_(std::move(o)) {}

    // The switches now in force, after reading the control file again.
    Switches reload() {
        std::lock_guard lock(mu_);
        if (o_.control.empty()) return switches_;
        const std::string text = readFile(o_.control).value_or("");
        if (text == text_) return switches_;
        std::string why;
        if (auto s = parseSwitches(text, why)) {
            switches_ = *s;
        } else if (why != refused_) {
            std::cerr << "vuro_account_service: control file refused: " << why << "\n";
            refused_ = why;
        }
        text_ = text;
        return switches_;
    }

    // Writes the acknowledgment of the control text read last, once the
    // listener is in the state it asks for.
    void acknowledge(bool listening) {
        std::string ack;
        {
            std::lock_guard lock(mu_);
            if (o_.control.empty() || text_ == acked_) return;
            std::string why;
            if (!parseSwitches(text_, why)) {
                ack = "refused: " + why + "\n";
            } else if (switches_.down != listening) {
                ack = text_;
            } else {
                return;
            }
            acked_ = text_;
        }
        writeFile(o_.control + ".applied", ack);
    }

    void handle(ServerConn& conn, const Received& req) {
        const Switches s = reload();
        // Went down between the control change and this connection.
        if (s.down) return;
        if (s.slowMs > 0 && !conn.pause(s.slowMs)) return;
        const Reply r = answer(req, s);
        record(req, r);
        if (r.status != 0) (void)conn.write(ts::httpResponse(r.status, r.body, r.extra));
    }

private:
    Reply answer(const Received& req, const Switches& s) {
        const bool enroll = req.target == "/v1/enroll", grant = req.target == "/v1/grant";
        if (!enroll && !grant && req.target != "/v1/health") return Reply::error(404);
        if (req.method != (enroll || grant ? "POST" : "GET")) return Reply::error(405);
        const std::string& action = enroll ? s.enroll : grant ? s.grant : s.health;
        if (action == "close") return {};
        if (action == "malformed") return {200, enroll ? R"({"device_key":)" : grant ? R"({"grant":"1",)" : "ok"};
        if (action == "false") return {200, R"({"ok":false})"};
        if (action != "ok") {
            const int status = std::stoi(action);
            Reply r = Reply::error(status);
            if (status / 100 == 3) r.extra = "Location: /v1/health\r\n";
            return r;
        }
        if (!enroll && !grant) return {200, R"({"ok":true})"};
        if (req.header("Content-Type") != "application/json") return Reply::error(415);
        return enroll ? enrollAnswer(req.body) : grantAnswer(req.body);
    }

    Reply enrollAnswer(std::string_view body) {
        EnrollRequest r;
        if (orvelplan::decode(body, r) || !r.username || !r.password || !r.launcherVersion) {
            return Reply::error(400);
        }
        const auto user = o_.users.find(*r.username);
        if (user == o_.users.end() || user->second != *r.password) return Reply::error(401);
        const long long n = ++enrolled_;
        return {200, R"({"device_key":")" + keyFor(n) + R"("})"};
    }

    Reply grantAnswer(std::string_view body) {
        GrantRequest r;
        if (orvelplan::decode(body, r) || !r.key || !r.launcherVersion) return Reply::error(400);
        if (!issued(*r.key)) return Reply::error(401);
        const long long grant = 500000 + ++granted_;
        return {200,
                R"({"grant":")" + std::to_string(grant) + R"(","expires_in":)" + std::to_string(o_.expiresIn) + "}"};
    }

    // Device key number n of this seed.
    std::string keyFor(long long n) const {
        const std::string number = std::to_string(n);
        return std::string(launcher::deviceKeyPrefix) + number + "_" + orvelplan::sha256Hex(o_.seed + "\n" + number);
    }

    bool issued(const std::string& key) const {
        if (!launcher::deviceKeyValid(key)) return false;
        const std::size_t start = launcher::deviceKeyPrefix.size();
        const std::size_t end = key.find('_', start);
        return key == keyFor(std::stoll(key.substr(start, end - start)));
    }

    void record(const Received& req, const Reply& r) {
        if (o_.log.empty()) return;
        RequestRecord line{req.method, req.target, req.header("Content-Type"), r.status, req.body, r.body};
        auto text = orvelplan::json(line);
        if (!text) {
            line.body = "(not UTF-8: " + std::to_string(req.body.size()) + " bytes)";
            text = orvelplan::json(line);
        }
        std::lock_guard lock(logMu_);
        std::ofstream out(o_.log, std::ios::binary | std::ios::app);
        out << text.value_or("{}") << "\n";
    }

    const Options o_;
    std::mutex mu_;
    Switches switches_;
    std::string text_;     // the control text read last
    std::string acked_;    // the control text acknowledged last
    std::string refused_;  // why the last refused text was refused
    std::mutex logMu_;
    std::atomic<long long> enrolled_{0};
    std::atomic<long long> granted_{0};
};

}  // namespace

int main(int argc, char** argv) {
    Options o = parseArgs(argc, argv);
    // The stop signals are taken by the main loop alone; every thread started
    // from here on inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        const Identity id = identity(o);
        const std::string pin = spkiPin(id.key.get());
        if (!o.tlsDir.empty()) writeFile(fs::path(o.tlsDir) / "pin.txt", pin + "\n");
        Service service(o);
        ts::ServerOptions opt{.ip = o.ip.c_str(), .port = o.port};
        auto handler = [&service](ServerConn& conn, const Received& req) { service.handle(conn, req); };
        std::optional<AccountServer> server;
        server.emplace(id, handler, opt);
        // Down and back comes back on the same port, also when the system chose it.
        opt.port = server->port();
        std::cout << "service_url=" << server->origin() << "\nspki_sha256=" << pin << "\nready" << std::endl;

        for (;;) {
            const timespec tick{0, 10 * 1000 * 1000};
            const int sig = sigtimedwait(&stopSignals, nullptr, &tick);
            if (sig == SIGTERM || sig == SIGINT) break;
            const Switches s = service.reload();
            if (s.down && server) {
                server.reset();
            } else if (!s.down && !server) {
                try {
                    server.emplace(id, handler, opt);
                } catch (const std::exception& e) {
                    // The port may still be held; the next tick tries again.
                    std::cerr << "vuro_account_service: listening again: " << e.what() << "\n";
                }
            }
            service.acknowledge(server.has_value());
        }
        server.reset();
    } catch (const std::exception& e) {
        std::cerr << "vuro_account_service: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
