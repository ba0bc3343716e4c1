// Power cuts replayed against the real orvel and the launcher's durable
// writers. Each run works on a folder mounted through cut_fs, which takes a
// snapshot at every flush (and at a seeded sample of the other changes); each
// snapshot gives the trees a power cut at that moment could leave. Every tree
// is written out, the recovery runs on it, and it must come back to exactly
// one release, byte for byte, with valid state documents; a tree left after
// the command returned must already hold its result. The runs:
//   fresh     orvel install of release 1 into a kit (packs, then the first transaction)
//   update    orvel install of release 2 over release 1 (replaces Vuro.exe too)
//   rollback  orvel rollback from release 2 to release 1
//   recovery  orvel install on trees the update left mid-transaction, cut again
//   device    the launcher's device store saving a key, then another
//   measure   the measurement document saved twice
//   broken    a writer that skips one flush: the replay must catch it
// Exit status 0 when every state recovered (and the broken writer was
// caught), 1 on any fault, 77 when FUSE cannot mount here.
//
//   power_cut --orvel PATH [--seed N] [--random N] [--sample P] [--max-states N]
//   power_cut --writer device|measure|broken DIR MARKERFD   (the writers' own process)
//   power_cut --serve BACKING MOUNT SECONDS                  (the mount alone, to look at it by hand)
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/durable_file.h"
#include "base/secret.h"
#include "base/text.h"
#include "orvelplan/catalog/publish.h"
#include "orvelplan/catalog/update.h"
#include "launcher/account/device_store.h"
#include "orvelplan/catalog/crypto.h"
#include "orvelplan/fresh/fresh_install.h"
#include "orvelplan/measure/measurements.h"
#include "orvelplan/slot/slot_commit.h"
#include "orvelplan/slot/slot_plan.h"
#include "orvelplan/slot/slot_recover.h"
#include "orvelplan/store/installer.h"
#include "orvelplan/store/paths.h"
#include "orvelplan/store/store_layout.h"
#include "tests/durability/cut_fs.h"
#include "tests/orvelplan/tls_server.h"
#include "tests/support/nginx.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace ts = orvelplan::testsupport;
using durability::Tree;
using Files = std::map<std::string, std::string>;

const std::string kIP = "127.0.79.1";

// ---- the writers, in a process of their own ----

void marker(int fd) {
    if (fd >= 0) (void)!::write(fd, "\n", 1);
}

launcher::config deviceConfig() {
    launcher::config c;
    c.ServiceURL = "https://cuentas.example:8443";
    c.SPKI = std::string(64, 'a');
    return c;
}

// Stands in for DPAPI: the bytes XORed.
launcher::ProtectFunc fakeProtect() {
    return [](std::span<const std::uint8_t> data, std::span<const std::uint8_t>,
              bool) -> base::Result<base::SecretBytes> {
        std::string out;
        for (std::uint8_t b : data) out.push_back(static_cast<char>(b ^ 0x5A));
        return base::SecretBytes::fromText(out);
    };
}

std::span<const std::uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

const std::string kKey1 = "VR1_42_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kKey2 = "VR1_7_fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

orvelplan::measurementCache cacheVersion(int v) {
    orvelplan::measurementCache c;
    c.store("./data/a.dat", orvelplan::measurement{"1:2:3:4", std::string(64, 'a'), false});
    if (v == 2) c.store("./data/b.dat", orvelplan::measurement{"5:6:7:8", std::string(64, 'b'), false});
    return c;
}

std::vector<std::uint8_t> publicKeyBytes(const std::string& hex) {
    auto b = base::hexDecode(hex);
    return b ? std::vector<std::uint8_t>(b->begin(), b->end()) : std::vector<std::uint8_t>{};
}

base::Result<orvelplan::Installer> openFolder(const fs::path& dir, const std::string& keyHex) {
    const std::vector<std::string> origins{"https://" + kIP + ":8443"};
    const auto key = publicKeyBytes(keyHex);
    return orvelplan::OpenSlotInstaller(dir, key, origins, [](std::string_view p) { return orvelplan::SafePath(p); });
}

int writerMain(const std::string& kind, const fs::path& dir, int fd) {
    if (kind == "device") {
        ::setenv("LOCALAPPDATA", (dir / "appdata").c_str(), 1);
        const launcher::config c = deviceConfig();
        if (auto e = launcher::saveDevice(bytesOf(kKey1), "uno", c, fakeProtect())) return std::fprintf(stderr, "%s\n", e.text().c_str()), 1;
        marker(fd);
        if (auto e = launcher::saveDevice(bytesOf(kKey2), "dos", c, fakeProtect())) return std::fprintf(stderr, "%s\n", e.text().c_str()), 1;
        marker(fd);
        return 0;
    }
    if (kind == "measure") {
        auto in = openFolder(dir / "kit", std::string(64, '0'));
        if (!in) return std::fprintf(stderr, "%s\n", in.error().text().c_str()), 1;
        for (int v : {1, 2}) {
            auto c = cacheVersion(v);
            if (auto e = orvelplan::saveMeasurements(*in, orvelplan::store::kMeasurements, c)) return 1;
            marker(fd);
        }
        return 0;
    }
    if (kind == "broken") {
        // The second replacement leaves out the flush of its new file.
        const fs::path folder = dir / "broken";
        fs::create_directory(folder);
        if (base::syncFolder(dir)) return 1;
        for (int v : {1, 2}) {
            const fs::path tmp = folder / "state.tmp";
            int f = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            const std::string text = v == 1 ? "uno" : "dos";
            if (f < 0 || ::write(f, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 1;
            if (v == 1 && ::fsync(f) != 0) return 1;
            ::close(f);
            if (::rename(tmp.c_str(), (folder / "state").c_str()) != 0 || base::syncFolder(folder)) return 1;
            marker(fd);
        }
        return 0;
    }
    return 2;
}

// ---- the releases ----

Files release1() {
    Files f{{"Vuro.exe", "launcher v1"},
            {"VuroGame.exe", "client v1 " + std::string(3000, 'g')},
            {"qxmods.dll", "mods v1"},
            {"orvel.ini", "[orvel]\nmode=account\n"},
            {"quorin/config.ini", "[quorin]\n"},
            {"data/empty.dat", ""},
            {"data/copy.dat", std::string(5000, 'a')}};
    for (int i = 0; i < 6; ++i) f["data/maps/m" + std::to_string(i) + ".dat"] = "map " + std::to_string(i) + std::string(900, 'm');
    for (int i = 0; i < 4; ++i) f["data/sound/s" + std::to_string(i) + ".ogg"] = "sound " + std::to_string(i);
    f["data/maps/a.dat"] = std::string(5000, 'a');
    return f;
}

Files release2() {
    Files f = release1();
    f["Vuro.exe"] = "launcher v2";
    f["data/maps/m1.dat"] = "map 1 changed";
    f["data/sound/s2.ogg"] = "sound 2 changed";
    f.erase("data/maps/m3.dat");
    f.erase("data/sound/s3.ogg");
    f["data/video/intro.bik"] = "intro added in 2";
    f["data/maps/new.dat"] = "added in 2";
    return f;
}

Files gameFiles(const Tree& t) {
    Files out;
    for (const auto& [p, c] : t) {
        if (p.starts_with(".update/") || p.ends_with('/')) continue;
        out[p] = c;
    }
    return out;
}

// How a folder's game files differ from a release; empty when they agree.
std::string differences(const Files& have, const Files& want) {
    std::string out;
    for (const auto& [p, c] : want) {
        auto it = have.find(p);
        if (it == have.end()) out += " falta:" + p;
        else if (it->second != c) out += " distinto:" + p;
    }
    for (const auto& [p, c] : have) {
        if (!want.contains(p)) out += " sobra:" + p;
    }
    return out;
}

// ---- the replay ----

struct Setup {
    fs::path orvel;
    fs::path self;
    fs::path work;
    std::string keyHex;
    fs::path caFile;
    std::string releaseURL = "https://" + kIP + ":8443/.release.json";
    unsigned seed = 1;
    int random = 2;
    double sample = 0.02;
    std::size_t maxStates = 200;
    std::map<int, orvelplan::Anchor> anchors;  // sequence -> anchor as published
};

struct Tally {
    int flushes = 0, snapshots = 0, states = 0, faults = 0;
    std::vector<std::string> samples;  // the first few faults
    void fault(std::string what) {
        ++faults;
        std::replace(what.begin(), what.end(), '\n', '|');
        if (samples.size() < 8) samples.push_back(std::move(what));
    }
};

testsupport::ProgramRun orvel(const Setup& s, const std::vector<std::string>& args) {
    return testsupport::runProgram(s.orvel, args);
}

std::vector<std::string> installArgs(const Setup& s, const fs::path& dir) {
    return {"install", "--release-url", s.releaseURL, "--public-key", s.keyHex, "--ca-file", s.caFile.string(),
            dir.string()};
}
std::vector<std::string> rollbackArgs(const Setup& s, const fs::path& dir) {
    return {"rollback", "--public-key", s.keyHex, dir.string()};
}

// The run under cut_fs: the backing folder is mounted, the program runs on the
// mount, and the snapshots come back. markerFd: the writer's pipe, or -1.
struct Replay {
    std::vector<durability::Snapshot> snaps;
    int flushes = 0;
    testsupport::ProgramRun run;
    std::string error;
};

Replay underCut(const Setup& s, const fs::path& backing, const std::string& name,
                const std::function<testsupport::ProgramRun(const fs::path& mount, int markerFd)>& program,
                bool markers = false) {
    Replay r;
    const fs::path mnt = s.work / ("mnt-" + name);
    fs::create_directories(mnt);
    int pipeFds[2] = {-1, -1};
    if (markers && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
        r.error = "pipe";
        return r;
    }
    {
        durability::CutFs cut(backing, mnt, s.sample, s.seed, pipeFds[0]);
        if (!cut.ok()) {
            r.error = cut.error();
            return r;
        }
        if (markers) ::fcntl(pipeFds[1], F_SETFD, 0);  // the writer inherits it
        r.run = program(mnt, pipeFds[1]);
        if (markers) ::close(pipeFds[1]);
        cut.unmount();
        r.snaps = cut.snapshots();
        r.flushes = cut.flushes();
    }
    if (markers) ::close(pipeFds[0]);
    return r;
}

// The states of a replay, at most max (a seeded sample when there are more),
// each with the snapshot it came from.
struct State {
    Tree tree;
    const durability::Snapshot* snap;
};

std::vector<State> statesOf(const Setup& s, const Replay& r, std::mt19937& rng, std::size_t max) {
    // The same tree is tried again only where the writer had got further
    // (its marker) or the command had returned: more is required of it there.
    std::vector<State> all;
    std::set<std::pair<int, Tree>> seen;
    for (const auto& snap : r.snaps) {
        const int stage = snap.label == "end" ? -1 : snap.marker;
        for (Tree& t : durability::crashStates(snap, rng, s.random)) {
            if (seen.insert({stage, t}).second) all.push_back({std::move(t), &snap});
        }
    }
    // The trees after the command returned are always kept.
    std::vector<State> out, rest;
    for (State& st : all) (st.snap->label == "end" ? out : rest).push_back(std::move(st));
    std::shuffle(rest.begin(), rest.end(), rng);
    for (State& st : rest) {
        if (out.size() >= max) break;
        out.push_back(std::move(st));
    }
    return out;
}

fs::path place(const Setup& s, const Tree& t, const std::string& name) {
    const fs::path dir = s.work / name;
    std::error_code ec;
    fs::remove_all(dir, ec);
    durability::materialize(t, dir);
    return dir;
}

// What recovery alone leaves: the release number whose files and active
// state the folder holds (0: none active, no game files besides the kit's),
// or a fault.
struct Recovered {
    int release = -1;
    std::string fault;
};

Recovered recoverOnly(const Setup& s, const fs::path& dir, const std::map<int, Files>& releases) {
    Recovered out;
    auto in = openFolder(dir, s.keyHex);
    if (!in) return {-1, "abrir: " + in.error().text()};
    if (auto e = orvelplan::Recover(*in)) return {-1, "recuperar: " + e.text()};
    auto journal = orvelplan::slotReadJournal(*in);
    if (!journal || *journal) return {-1, "diario tras recuperar"};
    auto current = in->Current();
    if (!current) return {-1, "active.json: " + current.error().text()};
    auto highest = in->anchor();
    if (!highest) return {-1, "highest.json: " + highest.error().text()};
    for (auto ref : {orvelplan::store::kWorkRef, orvelplan::store::kPreviousRef}) {
        orvelplan::slotReference r;
        if (auto e = in->readJSON(ref, r); e && !e.is(base::errNotFound)) return {-1, std::string(ref) + ": " + e.text()};
    }
    auto fresh = orvelplan::readFresh(*in);
    if (!fresh) return {-1, "fresh.json: " + fresh.error().text()};
    // A finished first installation leaves no pack parts behind: nothing would remove them later.
    if (*fresh && (*fresh)->complete && fs::exists(dir / ".update" / "packs")) return {-1, "paquetes tras la instalacion"};
    in->Close();
    const Files have = gameFiles(durability::readTree(dir));
    if (!*current) return {0, ""};
    for (const auto& [seq, files] : releases) {
        if (s.anchors.at(seq) != (*current)->anchor) continue;
        const std::string diff = differences(have, files);
        if (!diff.empty()) return {-1, "release " + std::to_string(seq) + " activa con:" + diff};
        return {seq, ""};
    }
    return {-1, "active.json nombra otra release"};
}

std::string lastLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const auto nl = text.find_last_of("\r\n");
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

// orvel ran and left exactly release want.
std::string ranTo(const testsupport::ProgramRun& run, const fs::path& dir, const Files& want, const char* what) {
    if (run.status != 0) return std::string(what) + " fallo: " + lastLine(run.err);
    const std::string diff = differences(gameFiles(durability::readTree(dir)), want);
    return diff.empty() ? "" : std::string(what) + " dejo:" + diff;
}

void report(const char* name, const Replay& r, const Tally& t) {
    std::printf("%-9s %4d flushes, %4d snapshots, %5d states tried, %d faults\n", name, r.flushes, t.snapshots,
                t.states, t.faults);
    for (const auto& f : t.samples) std::printf("          fault: %s\n", f.c_str());
}

bool replayFailed(const char* name, const Replay& r, bool mustSucceed = true) {
    if (!r.error.empty()) {
        std::printf("%s: %s\n", name, r.error.c_str());
        return true;
    }
    if (mustSucceed && r.run.status != 0) {
        std::printf("%s: the run under cut_fs failed (%d): %s\n", name, r.run.status, lastLine(r.run.err).c_str());
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "--writer") return writerMain(args[1], args[2], std::atoi(args[3].c_str()));
    if (args.size() == 4 && args[0] == "--serve") {
        // By hand: the mount alone for a while, to look at it.
        durability::CutFs cut(args[1], args[2], 0, 1);
        if (!cut.ok()) return std::printf("%s\n", cut.error().c_str()), 1;
        ::sleep(static_cast<unsigned>(std::atoi(args[3].c_str())));
        cut.unmount();
        std::printf("%d flushes, %zu snapshots\n", cut.flushes(), cut.snapshots().size());
        return 0;
    }

    Setup s;
    s.self = fs::canonical("/proc/self/exe");
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--orvel") s.orvel = args[i + 1];
        else if (args[i] == "--seed") s.seed = static_cast<unsigned>(std::stoul(args[i + 1]));
        else if (args[i] == "--random") s.random = std::stoi(args[i + 1]);
        else if (args[i] == "--sample") s.sample = std::stod(args[i + 1]);
        else if (args[i] == "--max-states") s.maxStates = std::stoul(args[i + 1]);
        else return std::fprintf(stderr, "unknown option %s\n", args[i].c_str()), 2;
    }
    if (s.orvel.empty()) return std::fprintf(stderr, "usage: power_cut --orvel PATH [--seed N]\n"), 2;
    const auto started = std::chrono::steady_clock::now();
    testsupport::TempDir work("vuro-power-cut");
    s.work = work.path();

    // FUSE must mount here; a machine where it cannot is skipped, not failed.
    {
        fs::create_directories(s.work / "probe" / "b");
        durability::CutFs probe(s.work / "probe" / "b", s.work / "probe", 0, 1);
        if (!probe.ok()) {
            std::printf("SKIP: FUSE cannot mount here (%s)\n", probe.error().c_str());
            return 77;
        }
    }
    std::printf("seed %u, %d random fate sets per snapshot, %.2f of other changes sampled, at most %zu states per run\n",
                s.seed, s.random, s.sample, s.maxStates);
    std::mt19937 rng(s.seed);

    // The origin: releases published by the real orvel, served by nginx.
    const fs::path key = s.work / "release.pem", origin = s.work / "origin";
    auto keygen = orvel(s, {"keygen", key.string()});
    if (keygen.status != 0) return std::printf("keygen: %s\n", keygen.err.c_str()), 1;
    s.keyHex = std::string(base::trimSpace(keygen.out));
    auto publish = [&](int seq, const Files& files) -> bool {
        const fs::path game = s.work / ("game" + std::to_string(seq));
        for (const auto& [p, c] : files) {
            fs::create_directories((game / p).parent_path());
            testsupport::put(game / p, c);
        }
        auto r = orvel(s, {"publish", "--key", key.string(), "--game", game.string(), "--out", origin.string(),
                           "--base-url", "https://" + kIP + ":8443", "--sequence", std::to_string(seq),
                           "--pack-size", "4000"});
        if (r.status != 0) {
            std::printf("publish %d: %s\n", seq, r.err.c_str());
            return false;
        }
        const std::string env = testsupport::slurp(origin / ".release.json");
        orvelplan::PublicKey pk{};
        const auto kb = publicKeyBytes(s.keyHex);
        if (kb.size() != pk.size()) return false;
        std::copy(kb.begin(), kb.end(), pk.begin());
        auto payload = orvelplan::verifiedPayload(env, pk, orvelplan::kCatalogTag, orvelplan::kCatalogEnvelopeMax,
                                                  orvelplan::kCatalogPayloadMax);
        if (!payload) return false;
        s.anchors[seq] = orvelplan::Anchor{seq, orvelplan::sha256Hex(*payload)};
        return true;
    };
    const Files r1 = release1(), r2 = release2();
    const std::map<int, Files> releases{{1, r1}, {2, r2}};
    if (!publish(1, r1)) return 1;
    ts::TestCA ca("CA de los cortes de corriente");
    ts::Identity id = ca.issue(("IP:" + kIP).c_str());
    ts::TempFile caFile("vuro-power-cut-ca", ca.pem());
    s.caFile = caFile.path();
    testsupport::Nginx nginx(kIP, origin, testsupport::pemOf(nullptr, id.cert.get()),
                             testsupport::pemOf(id.key.get(), nullptr), s.work / "nginx");
    if (!nginx.ok()) return std::printf("nginx: %s\n", nginx.error().c_str()), 1;

    int faults = 0, states = 0;
    auto kit = [&](const std::string& name) {
        const fs::path dir = s.work / name;
        fs::create_directories(dir);
        testsupport::put(dir / "Vuro.exe", r1.at("Vuro.exe"));
        testsupport::put(dir / "orvel.ini", r1.at("orvel.ini"));
        return dir;
    };

    // fresh: a first installation from packs, then its first transaction.
    {
        Tally t;
        const fs::path backing = kit("fresh-backing");
        Replay r = underCut(s, backing, "fresh", [&](const fs::path& m, int) { return orvel(s, installArgs(s, m)); });
        if (replayFailed("fresh", r)) return 1;
        t.snapshots = static_cast<int>(r.snaps.size());
        for (const State& st : statesOf(s, r, rng, s.maxStates)) {
            ++t.states;
            const fs::path dir = place(s, st.tree, "state");
            if (st.snap->label == "end") {
                Recovered got = recoverOnly(s, dir, releases);
                if (got.release != 1) t.fault("fresh, after it returned: " + (got.fault.empty() ? "release " + std::to_string(got.release) : got.fault));
                continue;
            }
            if (auto f = ranTo(orvel(s, installArgs(s, dir)), dir, r1, "install"); !f.empty()) {
                t.fault("fresh at \"" + st.snap->label + "\": " + f);
                continue;
            }
            if (Recovered got = recoverOnly(s, dir, releases); got.release != 1) t.fault("fresh at \"" + st.snap->label + "\", then install: " + got.fault);
        }
        report("fresh", r, t);
        faults += t.faults;
        states += t.states;
    }

    // The base folders of the runs that follow, made without cuts.
    const fs::path base1 = kit("base1");
    if (auto f = ranTo(orvel(s, installArgs(s, base1)), base1, r1, "install 1"); !f.empty()) return std::printf("%s\n", f.c_str()), 1;
    if (!publish(2, r2)) return 1;
    const fs::path base2 = s.work / "base2";
    fs::copy(base1, base2, fs::copy_options::recursive);
    if (auto f = ranTo(orvel(s, installArgs(s, base2)), base2, r2, "install 2"); !f.empty()) return std::printf("%s\n", f.c_str()), 1;

    // One transaction between releases 1 and 2: recovery alone must leave
    // one of them (the target once the command returned), and the next
    // command must work from there.
    struct Leg {
        const char* name;
        fs::path base;
        int target;
        std::function<std::vector<std::string>(const fs::path&)> command;
    };
    std::vector<Tree> midway;  // update trees with a journal, for the second cut
    auto leg = [&](const Leg& l) {
        Tally t;
        const fs::path backing = s.work / (std::string(l.name) + "-backing");
        fs::copy(l.base, backing, fs::copy_options::recursive);
        Replay r = underCut(s, backing, l.name, [&](const fs::path& m, int) { return orvel(s, l.command(m)); });
        if (replayFailed(l.name, r)) return false;
        t.snapshots = static_cast<int>(r.snaps.size());
        for (const State& st : statesOf(s, r, rng, s.maxStates)) {
            ++t.states;
            const fs::path dir = place(s, st.tree, "state");
            const std::string at = std::string(l.name) + " at \"" + st.snap->label + "\": ";
            Recovered got = recoverOnly(s, dir, releases);
            if (got.release != 1 && got.release != 2) {
                t.fault(at + got.fault);
                continue;
            }
            if (st.snap->label == "end" && got.release != l.target) {
                t.fault(at + "release " + std::to_string(got.release) + " after the command returned");
                continue;
            }
            // A tree that recovers, left mid-transaction: the second cut's material.
            if (std::string(l.name) == "update" && st.tree.contains(".update/journal.json")) midway.push_back(st.tree);
            // Neither an update nor a rollback is refused afterwards.
            const int other = got.release == 1 ? 2 : 1;
            if (std::string(l.name) == "rollback") {
                if (auto f = ranTo(orvel(s, rollbackArgs(s, dir)), dir, releases.at(other), "rollback"); !f.empty()) t.fault(at + f);
                continue;
            }
            if (auto f = ranTo(orvel(s, installArgs(s, dir)), dir, r2, "install"); !f.empty()) {
                t.fault(at + f);
                continue;
            }
            if (auto f = ranTo(orvel(s, rollbackArgs(s, dir)), dir, r1, "rollback"); !f.empty()) t.fault(at + f);
        }
        report(l.name, r, t);
        faults += t.faults;
        states += t.states;
        return true;
    };
    if (!leg({"update", base1, 2, [&](const fs::path& d) { return installArgs(s, d); }})) return 1;
    if (!leg({"rollback", base2, 1, [&](const fs::path& d) { return rollbackArgs(s, d); }})) return 1;

    // recovery: trees the update left mid-transaction, recovered by orvel
    // install under cut_fs and cut again.
    {
        Tally t;
        Replay last;
        std::shuffle(midway.begin(), midway.end(), rng);
        const std::size_t n = std::min<std::size_t>(midway.size(), 4);
        for (std::size_t i = 0; i < n; ++i) {
            const fs::path backing = place(s, midway[i], "recovery-backing-" + std::to_string(i));
            Replay r = underCut(s, backing, "recovery", [&](const fs::path& m, int) { return orvel(s, installArgs(s, m)); });
            if (replayFailed("recovery", r, false)) return 1;
            if (r.run.status != 0) t.fault("recovery: orvel install under cut_fs: " + lastLine(r.run.err));
            last.flushes += r.flushes;
            t.snapshots += static_cast<int>(r.snaps.size());
            for (const State& st : statesOf(s, r, rng, s.maxStates / 4)) {
                ++t.states;
                const fs::path dir = place(s, st.tree, "state");
                Recovered got = recoverOnly(s, dir, releases);
                if (got.release != 1 && got.release != 2) t.fault("recovery at \"" + st.snap->label + "\": " + got.fault);
                else if (st.snap->label == "end" && got.release != 2) t.fault("recovery: release 1 after install returned");
            }
        }
        report("recovery", last, t);
        faults += t.faults;
        states += t.states;
    }

    // The launcher's writers and the self-test.
    int brokenCaught = 0;
    for (const std::string kind : {"device", "measure", "broken"}) {
        Tally t;
        const fs::path backing = s.work / (kind + "-backing");
        fs::create_directories(backing / "kit");
        Replay r = underCut(
            s, backing, kind,
            [&](const fs::path& m, int markerFd) {
                return testsupport::runProgram(s.self, {"--writer", kind, m.string(), std::to_string(markerFd)});
            },
            true);
        if (replayFailed(kind.c_str(), r)) return 1;
        t.snapshots = static_cast<int>(r.snaps.size());
        for (const State& st : statesOf(s, r, rng, s.maxStates)) {
            ++t.states;
            const fs::path dir = place(s, st.tree, "state");
            const int m = st.snap->label == "end" ? 2 : st.snap->marker;
            // Version v may be there when its write had begun and had not been superseded.
            auto allowed = [&](int v) { return v == 0 ? m == 0 : (v == 1 ? m <= 1 : m >= 1); };
            int v = -1;
            std::string why;
            if (kind == "device") {
                ::setenv("LOCALAPPDATA", (dir / "appdata").c_str(), 1);
                auto got = launcher::storedAccount(deviceConfig(), fakeProtect());
                if (!got) {
                    v = got.error().is(base::errNeedCredentials) ? 0 : -1;
                    why = got.error().text();
                } else {
                    v = got->key.view() == kKey1 ? 1 : got->key.view() == kKey2 ? 2 : -1;
                }
            } else if (kind == "measure") {
                auto in = openFolder(dir / "kit", std::string(64, '0'));
                if (in) {
                    auto c = orvelplan::loadMeasurements(*in, orvelplan::store::kMeasurements, ".");
                    v = c.entries.empty() ? 0 : c.entries == cacheVersion(1).entries ? 1 : c.entries == cacheVersion(2).entries ? 2 : -1;
                }
            } else {
                const fs::path p = dir / "broken" / "state";
                const std::string c = fs::exists(p) ? testsupport::slurp(p) : "";
                v = !fs::exists(p) ? 0 : c == "uno" ? 1 : c == "dos" ? 2 : -1;
            }
            if (v < 0 || !allowed(v)) t.fault(kind + " at \"" + st.snap->label + "\" (marker " + std::to_string(m) + "): version " + std::to_string(v) + (why.empty() ? "" : " (" + why + ")"));
        }
        report(kind.c_str(), r, t);
        states += t.states;
        if (kind == "broken") brokenCaught = t.faults;
        else faults += t.faults;
    }
    ::unsetenv("LOCALAPPDATA");

    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%d states tried in %.0f s, %d faults; the writer that skips a flush was %s\n", states, secs, faults,
                brokenCaught > 0 ? "caught" : "NOT caught");
    return faults == 0 && brokenCaught > 0 ? 0 : 1;
}
