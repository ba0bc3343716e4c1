#include "tools/orvel/commands.h"

#include <functional>
#include <string_view>

#include "base/format.h"
#include "orvelplan/fresh/fresh_install.h"
#include "tools/orvel/args.h"
#include "tools/orvel/engine_commands.h"
#include "tools/orvel/keys.h"
#include "tools/orvel/publisher.h"

namespace orvel {

namespace {

constexpr std::string_view kMainUsage =
    "usage: orvel COMMAND [OPTIONS]\n"
    "\n"
    "commands:\n"
    "  keygen KEYFILE     make a new release signing key\n"
    "  pubkey KEYFILE     print a signing key's public key\n"
    "  publish            publish a release of a game folder to an origin folder\n"
    "  refresh            sign the published release again with a short validity\n"
    "  install            install or update a game folder from an origin\n"
    "  verify             hash every file of a game folder against its release\n"
    "  rollback           return a game folder to its previous release\n"
    "\n"
    "orvel COMMAND --help shows the command's options.\n";

constexpr std::string_view kKeygenUsage =
    "usage: orvel keygen KEYFILE\n"
    "\n"
    "Makes a new Ed25519 release signing key, written as PKCS#8 PEM readable by its\n"
    "owner only; an existing file is never replaced. Prints the public key (64 hex\n"
    "digits), the value a launcher build is configured with.\n";

constexpr std::string_view kPubkeyUsage =
    "usage: orvel pubkey KEYFILE\n"
    "\n"
    "Prints the public key (64 hex digits) of a signing key file.\n";

constexpr std::string_view kPublishUsage =
    "usage: orvel publish --key KEYFILE --game DIR --out ORIGIN --base-url https://HOST[:PORT]\n"
    "                     --sequence N [--release NAME] [--min-launcher N] [--valid-days 1..30]\n"
    "                     [--pack-size BYTES] [--chunk-threshold BYTES]\n"
    "\n"
    "Publishes every file of DIR into ORIGIN, the folder served at --base-url:\n"
    "  files/<sha256>          each distinct content once\n"
    "  packs/<sha256>.tar.gz   the packs of a first installation (--pack-size bytes of\n"
    "                          objects each, default 67108864)\n"
    "  .packs.json             the signed pack index\n"
    "  chunks/<sha256>         a chunk index of each distinct content of at least\n"
    "                          --chunk-threshold bytes (default 4194304; 0: none),\n"
    "                          from which launchers patch the file they have\n"
    "  .patches.json           the signed patch map naming those indexes\n"
    "  .release.json           the signed catalog\n"
    "  .release.head.json      the signed release head\n"
    "Each file is replaced atomically, the catalog and head last. Refuses paths the\n"
    "managed-path policy refuses, links, and a sequence not above the one ORIGIN\n"
    "already publishes. Defaults: --release r<N>, --min-launcher 15, --valid-days 30.\n"
    "  --valid-days N   days the catalog, head and index stay valid, 1 to 30; launchers\n"
    "                   stop updating and playing once they expire. A network that\n"
    "                   replays this head can hold players on this release that long;\n"
    "                   with a daily orvel refresh job, a short period (2) narrows it.\n";

constexpr std::string_view kRefreshUsage =
    "usage: orvel refresh --key KEYFILE --out ORIGIN [--valid-days 1..30]\n"
    "\n"
    "Signs the release ORIGIN publishes again, unchanged, as the next sequence with a\n"
    "new validity period starting now (--valid-days, default 2): .release.json,\n"
    ".packs.json, .patches.json and .release.head.json are replaced atomically, the\n"
    "head last; files/, packs/ and chunks/ are not touched. Launchers on the previous\n"
    "sequence take the new one without downloading any game file. Run it every day\n"
    "from a scheduled job: an old head replayed by the network then expires within\n"
    "--valid-days, and players are stopped if the job stops for longer than that.\n"
    "Each run raises the sequence by one. Refuses an ORIGIN that publishes nothing,\n"
    "and a catalog, pack index or patch map this key did not sign.\n";

constexpr std::string_view kInstallUsage =
    "usage: orvel install --release-url URL --public-key HEX [--origins LIST] [--ca-file PEM] DIR\n"
    "\n"
    "Finishes an interrupted earlier run, installs a fresh DIR (the launcher and\n"
    "orvel.ini only) from the origin's packs, then updates DIR to the origin's\n"
    "release and activates it. A release that replaces Vuro.exe replaces it directly.\n"
    "The Vuro.exe of a fresh DIR is kept as it is (it is the kit's launcher): give\n"
    "the kit the launcher the release names.\n"
    "  --origins LIST   comma-separated https origins files may come from (default:\n"
    "                   the origin of --release-url)\n"
    "  --ca-file PEM    also trust this root certificate, for this run only\n"
    "Prints the engine's counters: updater trusted=N verified=N hash_bytes=N cache_hits=N\n";

constexpr std::string_view kVerifyUsage =
    "usage: orvel verify --public-key HEX [--origins LIST] [--ca-file PEM] DIR\n"
    "\n"
    "Hashes every file of the active release of DIR and prints\n"
    "  sequence=N digest=HEX hash_bytes=N cache_hits=N trusted=N verified=N\n"
    "and, when the verification fails, the error on a second line.\n"
    "  --origins LIST   origins the stored catalogs may name (default: those they name)\n";

constexpr std::string_view kRollbackUsage =
    "usage: orvel rollback --public-key HEX [--origins LIST] DIR\n"
    "\n"
    "Returns DIR to the release its last update replaced, from the files kept for\n"
    "that purpose (nothing is downloaded).\n"
    "  --origins LIST   origins the stored catalogs may name (default: those they name)\n";

struct Command {
    std::string_view name;
    std::string_view usage;
    ArgSpec spec;
    std::function<base::Error(const Args&, std::ostream&, std::ostream&, const RunEnvironment&)> run;
};

base::Error keygen(const Args& a, std::ostream& out, std::ostream&, const RunEnvironment&) {
    auto pub = generateKeyFile(base::pathFromText(a.positionals[0]));
    if (!pub) return pub.error();
    out << *pub << "\n";
    return {};
}

base::Error pubkey(const Args& a, std::ostream& out, std::ostream&, const RunEnvironment&) {
    auto key = loadKeyFile(base::pathFromText(a.positionals[0]));
    if (!key) return key.error();
    out << publicKeyHex(key->publicKey()) << "\n";
    return {};
}

base::Error publish(const Args& a, std::ostream& out, std::ostream&, const RunEnvironment&) {
    PublishOptions o;
    for (auto name : {"key", "game", "out", "base-url", "sequence"}) {
        if (auto v = required(a, name); !v) return v.error();
    }
    o.keyFile = base::pathFromText(*a.value("key"));
    o.game = base::pathFromText(*a.value("game"));
    o.origin = base::pathFromText(*a.value("out"));
    o.baseURL = *a.value("base-url");
    auto seq = integerOption(a, "sequence", 0, 1, orvelplan::kMaxSequence);
    if (!seq) return seq.error();
    o.sequence = *seq;
    o.release = a.value("release").value_or("");
    auto minLauncher = integerOption(a, "min-launcher", kDefaultMinLauncher, 0, 2147483647);
    if (!minLauncher) return minLauncher.error();
    o.minLauncher = *minLauncher;
    auto days = integerOption(a, "valid-days", kDefaultValidDays, 1, kMaxValidDays);
    if (!days) return days.error();
    o.validDays = static_cast<int>(*days);
    auto packSize = integerOption(a, "pack-size", kDefaultPackSize, 1, orvelplan::kPackSizeMax);
    if (!packSize) return packSize.error();
    o.packSize = *packSize;
    auto threshold = integerOption(a, "chunk-threshold", kDefaultChunkThreshold, 0, orvelplan::kMaxFileSize);
    if (!threshold) return threshold.error();
    o.chunkThreshold = *threshold;

    auto r = publishRelease(o);
    if (!r) return r.error();
    out << base::format("published release=%s sequence=%d digest=%s\n", r->catalog.release, r->catalog.sequence,
                        r->digest);
    out << base::format("files=%d objects=%d new_objects=%d packs=%d pack_bytes=%d expires_at=%d\n",
                        r->catalog.files.size(), r->objects, r->objectsWritten, r->packs, r->packBytes,
                        r->catalog.expires_at);
    if (!r->unpacked.empty()) {
        out << base::format("%d object(s) too large for a pack; they are fetched file by file\n", r->unpacked.size());
    }
    out << base::format("chunk_indexes=%d new_chunk_indexes=%d reused_chunk_indexes=%d\n", r->chunks.indexes,
                        r->chunks.indexesWritten, r->chunks.indexesReused);
    return {};
}

base::Error refresh(const Args& a, std::ostream& out, std::ostream&, const RunEnvironment&) {
    RefreshOptions o;
    for (auto name : {"key", "out"}) {
        if (auto v = required(a, name); !v) return v.error();
    }
    o.keyFile = base::pathFromText(*a.value("key"));
    o.origin = base::pathFromText(*a.value("out"));
    auto days = integerOption(a, "valid-days", kDefaultRefreshDays, 1, kMaxValidDays);
    if (!days) return days.error();
    o.validDays = static_cast<int>(*days);

    auto r = refreshRelease(o);
    if (!r) return r.error();
    out << base::format("refreshed release=%s sequence=%d digest=%s previous_sequence=%d\n", r->catalog.release,
                        r->catalog.sequence, r->digest, r->previousSequence);
    out << base::format("files=%d packs=%d expires_at=%d\n", r->catalog.files.size(), r->packs, r->catalog.expires_at);
    if (r->packs == 0) out << "no pack index: a fresh folder installs file by file\n";
    out << base::format("chunk_indexes=%d\n", r->chunkIndexes);
    return {};
}

EngineOptions engineOptions(const Args& a, const RunEnvironment& env) {
    EngineOptions o;
    o.dir = base::pathFromText(a.positionals[0]);
    o.publicKeyHex = a.value("public-key").value_or("");
    o.releaseURL = a.value("release-url").value_or("");
    o.origins = splitList(a.value("origins").value_or(""));
    o.caFile = a.value("ca-file").value_or("");
    o.terminal = env.terminal;
    return o;
}

base::Error install(const Args& a, std::ostream& out, std::ostream& err, const RunEnvironment& env) {
    for (auto name : {"release-url", "public-key"}) {
        if (auto v = required(a, name); !v) return v.error();
    }
    return runInstall(engineOptions(a, env), out, err);
}

base::Error verify(const Args& a, std::ostream& out, std::ostream& err, const RunEnvironment& env) {
    if (auto v = required(a, "public-key"); !v) return v.error();
    return runVerify(engineOptions(a, env), out, err);
}

base::Error rollback(const Args& a, std::ostream& out, std::ostream& err, const RunEnvironment& env) {
    if (auto v = required(a, "public-key"); !v) return v.error();
    return runRollback(engineOptions(a, env), out, err);
}

const std::vector<Command>& commands() {
    static const std::vector<Command> all = {
        {"keygen", kKeygenUsage, {{}, {}, 1}, keygen},
        {"pubkey", kPubkeyUsage, {{}, {}, 1}, pubkey},
        {"publish",
         kPublishUsage,
         {{"key", "game", "out", "base-url", "sequence", "release", "min-launcher", "valid-days", "pack-size",
           "chunk-threshold"},
          {},
          0},
         publish},
        {"refresh", kRefreshUsage, {{"key", "out", "valid-days"}, {}, 0}, refresh},
        {"install", kInstallUsage, {{"release-url", "public-key", "origins", "ca-file"}, {}, 1}, install},
        {"verify", kVerifyUsage, {{"public-key", "origins", "ca-file"}, {}, 1}, verify},
        {"rollback", kRollbackUsage, {{"public-key", "origins"}, {}, 1}, rollback},
    };
    return all;
}

}  // namespace

int runCommand(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err, const RunEnvironment& env) {
    if (argv.empty()) {
        err << kMainUsage;
        return 2;
    }
    if (argv[0] == "--help" || argv[0] == "-h" || argv[0] == "help") {
        out << kMainUsage;
        return 0;
    }
    for (const auto& c : commands()) {
        if (argv[0] != c.name) continue;
        auto args = parseArgs({argv.begin() + 1, argv.end()}, c.spec);
        if (!args) {
            err << "orvel " << c.name << ": " << args.error().text() << "\n\n" << c.usage;
            return 2;
        }
        if (args->flags.contains("help")) {
            out << c.usage;
            return 0;
        }
        base::Error e = c.run(*args, out, err, env);
        if (!e) return 0;
        if (e.is(errUsage)) {
            err << "orvel " << c.name << ": " << e.text() << "\n\n" << c.usage;
            return 2;
        }
        err << "orvel " << c.name << ": " << e.text() << "\n";
        return 1;
    }
    err << "orvel: unknown command \"" << argv[0] << "\"\n\n" << kMainUsage;
    return 2;
}

}  // namespace orvel
