// Activation killed outright: a child process activates a prepared
// transaction and is killed with SIGKILL at a random moment (sometimes again
// while recovering); whatever moment it was, recovery must leave exactly the
// release before or exactly the release after. Whatever the random moments,
// each kind is also killed at least once with its journal written, and once
// more while that journal is being recovered.
//
// VURO_CRASH_TRIALS sets the number of trials (a few by default, hundreds
// for a thorough run); VURO_CRASH_SEED repeats a run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "orvelplan/delta/patch_map.h"
#include "orvelplan/slot/slot_activate.h"
#include "tests/orvelplan/transaction_fixture.h"

namespace orvelplan {
namespace {

using namespace orvelplan::testing;
using Clock = std::chrono::steady_clock;

constexpr int kBulkFiles = 120;

int envInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

// When to kill a child: after a delay, or once a condition holds (then
// after a further delay); never when neither is given.
struct killPlan {
    std::optional<std::chrono::microseconds> after;
    std::function<bool()> when;
};

// Runs work in a child process and kills it with SIGKILL as planned.
// Returns true when the child was killed before it finished.
template <class Work>
bool runChild(Work work, const killPlan& plan) {
    std::cout.flush();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const bool ok = work();
        ::_exit(ok ? 0 : 1);
    }
    EXPECT_GT(pid, 0);
    if (pid <= 0) return false;
    int status = 0;
    bool reaped = false;
    if (plan.when) {
        // Poll for the condition while the child runs; a child that ends
        // first is not killed.
        while (!plan.when()) {
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                reaped = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    }
    if (!reaped && (plan.when || plan.after)) {
        if (plan.after) std::this_thread::sleep_for(*plan.after);
        ::kill(pid, SIGKILL);
    }
    if (!reaped) {
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    }
    if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGKILL;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child failed";
    return false;
}

template <class Work>
bool runChild(Work work, std::optional<std::chrono::microseconds> killAfter) {
    return runChild(work, killPlan{killAfter, nullptr});
}

TEST(CrashKill, RandomKillsRecoverToOneSide) {
    const int trials = envInt("VURO_CRASH_TRIALS", 16);
    const unsigned seed = static_cast<unsigned>(envInt("VURO_CRASH_SEED", static_cast<int>(std::random_device{}())));
    std::mt19937 rng(seed);
    std::cout << "seed " << seed << ", " << trials << " trials\n";

    // How long an uninterrupted activation takes in a child, per kind (the
    // quickest of three runs).
    std::map<TxKind, std::chrono::microseconds> span;
    for (TxKind kind : {TxKind::update, TxKind::selfUpdate}) {
        span[kind] = std::chrono::microseconds::max();
        for (int run = 0; run < 3; ++run) {
            Transaction t(kind, kBulkFiles);
            const auto start = Clock::now();
            EXPECT_FALSE(runChild([&] { return !t.run(); }, std::nullopt));
            span[kind] = std::min(span[kind], std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start));
            EXPECT_EQ(consistentSide(t), "next");
        }
    }

    std::map<std::string, int> tally;
    std::map<std::string, int> seen;  // "<kind>: <what happened>", whatever the side
    // One trial: the activation killed as planned and, when it left a
    // journal and recoveryKill is set, the first recovery killed as well.
    using planFor = std::function<killPlan(const std::filesystem::path& journal)>;
    auto trial = [&](int number, TxKind kind, const planFor& plan, bool recoveryKill, std::mt19937& rng) {
        Transaction t(kind, kBulkFiles);
        const std::filesystem::path journal = t.dir.path() / ".update/journal.json";
        const bool killed = runChild([&] { return !t.run(); }, plan(journal));

        std::string how = !killed ? "finished" : std::filesystem::exists(journal) ? "killed with journal" : "killed without journal";
        if (killed && std::filesystem::exists(journal) && recoveryKill) {
            std::uniform_int_distribution<long> again(0, span[kind].count() / 2);
            if (runChild([&] { return !Recover(t.in); }, std::chrono::microseconds(again(rng)))) how += ", recovery killed";
        }
        base::Error err = Recover(t.in);
        ASSERT_FALSE(err) << "trial " << number << " (" << kindName(kind) << "): " << err.text();
        const std::string side = consistentSide(t);
        ASSERT_TRUE(side == "previous" || side == "next") << "trial " << number << " (" << kindName(kind) << "): " << side;
        const Tree store = readTree(t.dir.path(), true);
        ASSERT_FALSE(Recover(t.in));
        ASSERT_EQ(readTree(t.dir.path(), true), store) << "trial " << number << ": a second recovery changed the folder";
        ++tally[std::string(kindName(kind)) + ": " + how + " -> " + side];
        ++seen[std::string(kindName(kind)) + ": " + how];
        if (std::getenv("VURO_CRASH_VERBOSE")) std::cout << kindName(kind) << ": " << how << " -> " << side << "\n";
    };

    for (int n = 0; n < trials; ++n) {
        const TxKind kind = n % 2 ? TxKind::selfUpdate : TxKind::update;
        std::uniform_int_distribution<long> when(0, span[kind].count() * 6 / 5);
        // Half the interrupted ones are interrupted again while recovering.
        const std::chrono::microseconds at(when(rng));
        trial(n, kind, [at](const std::filesystem::path&) { return killPlan{at, nullptr}; }, n % 4 < 2, rng);
        if (::testing::Test::HasFatalFailure()) return;
    }

    // Random moments may all miss the journal's window in a short run: make
    // sure each kind was killed inside it, and killed again while recovering,
    // by waiting for the journal to appear before the kill.
    int extra = trials;
    for (TxKind kind : {TxKind::update, TxKind::selfUpdate}) {
        for (bool recoveryKill : {false, true}) {
            const std::string want =
                std::string(kindName(kind)) + (recoveryKill ? ": killed with journal, recovery killed" : ": killed with journal");
            for (int attempt = 0; attempt < 20 && seen[want] == 0; ++attempt) {
                std::uniform_int_distribution<long> after(0, span[kind].count() / 4);
                const std::chrono::microseconds at(after(rng));
                auto onJournal = [at](const std::filesystem::path& journal) {
                    return killPlan{at, [journal] { return std::filesystem::exists(journal); }};
                };
                trial(extra++, kind, onJournal, recoveryKill, rng);
                if (::testing::Test::HasFatalFailure()) return;
            }
            EXPECT_GT(seen[want], 0) << "no trial ended as \"" << want << "\"";
        }
    }
    for (const auto& [outcome, n] : tally) std::cout << n << "\t" << outcome << "\n";
}


// The fixture's origin, answering ranges of the files it serves (206 with
// the asked bytes) as a static server does.
class RangedOrigin final : public HTTPDoer {
public:
    explicit RangedOrigin(std::shared_ptr<FakeHTTP> files) : files_(std::move(files)) {}
    base::Result<Response> Do(const Request& req, BodySink& sink) override {
        long long first = 0, last = -1;
        for (const Header& h : req.headers) {
            if (h.name == "Range" && std::sscanf(h.value.c_str(), "bytes=%lld-%lld", &first, &last) == 2) {
                auto it = files_->answers.find(req.url);
                if (it == files_->answers.end()) break;
                const std::string& body = it->second.body;
                Response resp;
                resp.status = 206;
                resp.headers.push_back({"Content-Range", base::format("bytes %d-%d/%d", first, last, body.size())});
                if (base::Error err = sink.head(resp)) return base::fail(err);
                const std::string part = body.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first + 1));
                for (std::size_t at = 0; at < part.size(); at += 4096) {
                    if (req.context.done()) return base::fail(req.context.cause());
                    auto piece = std::string_view(part).substr(at, 4096);
                    if (base::Error err = sink.body(bytesOf(piece))) return base::fail(err);
                    resp.bodyBytes += piece.size();
                }
                return resp;
            }
        }
        return files_->Do(req, sink);
    }

private:
    std::shared_ptr<FakeHTTP> files_;
};

// A preparation that patches a large file, killed while it stages: the game
// folder is untouched, recovery leaves it as it was, and the next
// preparation patches again and activates the new release.
TEST(CrashKill, PatchedStagingKilledRecoversAndPatchesAgain) {
    const int trials = envInt("VURO_CRASH_TRIALS", 16) / 2 + 1;
    const unsigned seed = static_cast<unsigned>(envInt("VURO_CRASH_SEED", static_cast<int>(std::random_device{}())));
    std::mt19937 rng(seed);
    std::cout << "seed " << seed << ", " << trials << " trials\n";
    std::string before(6u << 20, '\0');
    for (char& c : before) c = static_cast<char>(rng() & 0xff);
    std::string after = before;
    after.replace(before.size() / 2, 4096, std::string(4096, 'e'));
    const Files files40 = {{"Vuro.exe", "launcher"}, {"data/big.pak", before}, {"data/small.dat", "40"}};
    const Files files41 = {{"Vuro.exe", "launcher"}, {"data/big.pak", after}, {"data/small.dat", "41"}};

    int killedStaging = 0;
    for (int n = 0; n < trials; ++n) {
        GameFolder g("vuro-tx-patch");
        g.in.Options.HTTP = std::make_shared<RangedOrigin>(g.http);
        const Manifest m40 = g.release(40, files40);
        g.activate(m40, files40);
        const Manifest m41 = g.release(41, files41);
        const Anchor a41{41, sha256Hex(*json(m41))};
        g.http->answers[kTxCatalogURL] = {200, signManifest(m41)};
        // The release's patch map: the new big file's index.
        std::string object;
        {
            struct source final : Reader {
                std::string_view s;
                base::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
                    const std::size_t k = std::min(buf.size(), s.size());
                    std::copy_n(s.begin(), k, reinterpret_cast<char*>(buf.data()));
                    s.remove_prefix(k);
                    return k;
                }
            } r;
            r.s = after;
            auto idx = buildChunkIndex(r, kChunkParams);
            ASSERT_TRUE(idx);
            object = encodeChunkIndex(*idx);
        }
        const std::string objectSHA = sha256Hex(object);
        g.http->answers["https://cdn.example/chunks/" + objectSHA] = {200, object};
        patchMap map{1, "orvel", a41, kNow + 86400,
                     {{sha256Hex(after), "https://cdn.example/chunks/" + objectSHA,
                       static_cast<std::int64_t>(object.size()), objectSHA}}};
        g.http->answers["https://cdn.example/.patches.json"] = {200, signPayload(*json(map), kPatchMapTag)};

        const std::filesystem::path tx = g.dir.path() / ".update/tx";
        auto staging = [tx] {
            std::error_code ec;
            for (auto it = std::filesystem::recursive_directory_iterator(tx, ec);
                 !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
                if (it->path().filename() == "big.pak") return true;
            }
            return false;
        };
        std::uniform_int_distribution<long> delay(0, 3000);
        const bool killed = runChild(
            [&] { return !PrepareSlotFromOrigin(g.in, base::Context::background(g.clock), kTxCatalogURL).err; },
            killPlan{std::chrono::microseconds(delay(rng)), staging});
        if (killed) ++killedStaging;
        const Tree live = gameTree(g.dir.path());
        ASSERT_EQ(live, Tree(files40.begin(), files40.end())) << "trial " << n << ": staging touched the game";
        ASSERT_FALSE(Recover(g.in)) << "trial " << n;
        ASSERT_EQ(gameTree(g.dir.path()), live);

        std::int64_t reused = 0;
        g.in.Options.Staged = [&](std::string_view path, std::int64_t r, std::int64_t) {
            if (path == "data/big.pak") reused = r;
        };
        prepareOutcome out = PrepareSlotFromOrigin(g.in, base::Context::background(g.clock), kTxCatalogURL);
        ASSERT_FALSE(out.err) << "trial " << n << ": " << out.err.text();
        EXPECT_GT(reused, static_cast<std::int64_t>(before.size() / 2)) << "trial " << n << ": not patched";
        ASSERT_FALSE(Activate(g.in, ".", 41, a41.digest, false));
        EXPECT_EQ(gameTree(g.dir.path()), Tree(files41.begin(), files41.end())) << "trial " << n;
    }
    std::cout << killedStaging << " of " << trials << " preparations killed while staging\n";
    EXPECT_GT(killedStaging, 0);
}

}  // namespace
}  // namespace orvelplan
