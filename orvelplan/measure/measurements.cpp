#include "orvelplan/measure/measurements.h"
#include "orvelplan/store/file_reader.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <memory>
#include <span>

#include "base/encoding.h"
#include "base/shared_errors.h"
#include "base/text.h"
#include "orvelplan/catalog/crypto.h"
#include "orvelplan/catalog/json.h"

namespace orvelplan {

namespace {


// Large reads keep the system calls few; small files get a buffer of their own size.
constexpr std::size_t kHashChunk = std::size_t{1} << 20;

// ---- the document, decoded the ordinary way: unknown members are ignored,
// member names match without regard to letter case, a repeated name or key
// takes its last value, null leaves a member as it was.

using JsonValue = rapidjson::Value;

bool sameName(const JsonValue& name, std::string_view want) {
    std::string_view got(name.GetString(), name.GetStringLength());
    if (got.size() != want.size()) return false;
    return std::equal(got.begin(), got.end(), want.begin(), [](char a, char b) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(a) == lower(b);
    });
}

// The member's last value under that name (any letter case), or nullptr.
const JsonValue* member(const JsonValue& object, std::string_view name) {
    const JsonValue* found = nullptr;
    for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
        if (sameName(it->name, name)) found = &it->value;
    }
    return found;
}

bool text(const JsonValue& v, std::string& out) {
    if (v.IsNull()) return true;
    if (!v.IsString()) return false;
    std::string_view s(v.GetString(), v.GetStringLength());
    // The cache is written back later; text that cannot be encoded would make every save fail.
    if (!base::validUtf8(s)) return false;
    out.assign(s);
    return true;
}

bool decodeMeasurement(const JsonValue& v, measurement& out) {
    out = measurement{};
    if (v.IsNull()) return true;
    if (!v.IsObject()) return false;
    if (const JsonValue* f = member(v, "fingerprint"); f && !text(*f, out.fingerprint)) return false;
    if (const JsonValue* s = member(v, "sha256"); s && !text(*s, out.sha256)) return false;
    if (const JsonValue* t = member(v, "trusted"); t && !t->IsNull()) {
        if (!t->IsBool()) return false;
        out.trusted = t->GetBool();
    }
    return true;
}

bool decodeFiles(const JsonValue& object, std::map<std::string, measurement>& out) {
    for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
        std::string_view key(it->name.GetString(), it->name.GetStringLength());
        if (!base::validUtf8(key)) return false;
        measurement m;
        if (!decodeMeasurement(it->value, m)) return false;
        out.insert_or_assign(std::string(key), std::move(m));
    }
    return true;
}

std::optional<std::map<std::string, measurement>> decodeDocument(std::string_view bytes) {
    if (bytes.size() > kMeasurementDocumentMax) return std::nullopt;
    rapidjson::Document doc;
    // Iterative: a deeply nested document cannot exhaust the stack.
    doc.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(bytes.data(), bytes.size());
    if (doc.HasParseError() || !doc.IsObject()) return std::nullopt;

    std::map<std::string, measurement> files;
    const JsonValue* schema = member(doc, "schema");
    const JsonValue* listed = member(doc, "files");
    if (schema && schema->IsNull()) schema = nullptr;
    if (listed && listed->IsNull()) listed = nullptr;
    if (schema) {
        if (!schema->IsInt() || schema->GetInt() != kMeasurementSchema) return std::nullopt;
        if (listed && (!listed->IsObject() || !decodeFiles(*listed, files))) return std::nullopt;
    } else if (listed) {
        return std::nullopt;  // files without a schema: neither the current form nor the older one
    } else {
        // The older form: the bare key -> measurement object. It cannot tell
        // how a trusted entry came about, so a document with one is dropped.
        if (!decodeFiles(doc, files)) return std::nullopt;
        if (std::ranges::any_of(files, [](const auto& e) { return e.second.trusted; })) return std::nullopt;
    }
    if (files.size() > kMeasurementEntriesMax) return std::nullopt;
    return files;
}

}  // namespace

const measurement* measurementCache::find(const std::string& key) const {
    auto it = entries.find(key);
    return it == entries.end() ? nullptr : &it->second;
}

void measurementCache::forget(const std::string& key) {
    if (entries.erase(key) != 0) dirty = true;
}

void measurementCache::store(const std::string& key, const measurement& m) {
    auto [it, added] = entries.try_emplace(key, m);
    if (!added) {
        if (it->second == m) return;
        it->second = m;
    }
    dirty = true;
}

measurementPass beginMeasurementPass(Installer& in) {
    in.Counters.TrustedFiles = 0;
    in.Counters.VerifiedFiles = 0;
    return measurementPass{};
}

void countAccepted(Installer& in, const measurementCache* cache, const std::string& key) {
    const measurement* m = cache ? cache->find(key) : nullptr;
    if (m && m->trusted) {
        ++in.Counters.TrustedFiles;
    } else {
        ++in.Counters.VerifiedFiles;
    }
}

measurementCache measurementsFromBytes(std::string_view bytes, std::string_view tree) {
    measurementCache cache;
    auto files = decodeDocument(bytes);
    if (!files) return cache;
    const std::string prefix = std::string(tree) + "/";
    for (auto& [key, m] : *files) {
        if (base::startsWith(key, prefix)) cache.entries.emplace_hint(cache.entries.end(), key, std::move(m));
    }
    return cache;
}

measurementCache loadMeasurements(Installer& in, std::string_view document, std::string_view tree) {
    auto bytes = in.signedManifest(document);
    if (!bytes || bytes->size() > kMeasurementDocumentMax) return {};
    return measurementsFromBytes(*bytes, tree);
}

base::Error saveMeasurements(Installer& in, std::string_view document, measurementCache& cache) {
    if (!cache.dirty) return {};
    measurementDocument doc;
    doc.schema = kMeasurementSchema;
    doc.files = std::move(cache.entries);
    auto bytes = json(doc);
    cache.entries = std::move(doc.files);
    if (!bytes || bytes->size() > kMeasurementDocumentMax) return base::errUpdateRejected;
    if (base::Error err = in.write(document, *bytes)) return err;
    cache.dirty = false;
    return {};
}

observed observeInPass(Installer& in, std::string_view key, measurementPass& pass) {
    const std::size_t slash = key.rfind('/');
    const std::string folder = slash == std::string_view::npos ? std::string(".") : std::string(key.substr(0, slash));
    const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
    auto it = pass.listings.find(folder);
    if (it == pass.listings.end()) {
        std::optional<directoryListing> listing;
        auto info = in.checkedStat(folder, &pass.folders);
        if (info && *info && (*info)->isDir()) listing = pass.list(in.ctx(), in.Root, folder);
        it = pass.listings.emplace(folder, std::move(listing)).first;
    }
    if (!it->second) return {};
    auto entry = it->second->find(std::string(name));
    if (entry == it->second->end()) return {};
    return observed{entry->second.fingerprint, entry->second.size};
}

bool cachedInPass(Installer& in, std::string_view key, measurementPass& pass, measurementCache* cache,
                  const File& file) {
    if (in.Options.FullVerification || !cache) return false;
    const measurement* known = cache->find(std::string(key));
    if (!known || known->fingerprint.empty() || known->sha256 != file.sha256) return false;
    observed now = observeInPass(in, key, pass);
    if (now.size != file.size || now.fingerprint != known->fingerprint) return false;
    ++in.Counters.CacheHits;
    return true;
}

bool matchFile(Installer& in, std::string_view key, DirCache* folders, measurementCache* cache, const File& file) {
    if (file.size < 0) return false;
    const auto size = static_cast<std::uint64_t>(file.size);
    auto stat = in.checkedStat(key, folders);
    if (!stat || !*stat) return false;
    if (!(*stat)->isRegular() || (*stat)->isLinkOrReparse() || (*stat)->size != size) return false;

    auto opened = in.Root.openRead(key);
    if (!opened) return false;
    // What was opened, whatever the name pointed at a moment ago.
    auto info = opened->info();
    if (!info || !info->isRegular() || info->isLinkOrReparse() || info->size != size) return false;
    if (in.slot && singleLink(*opened)) return false;

    const std::string fp = fileFingerprint(*opened);
    const std::string cacheKey(key);
    if (!in.Options.FullVerification && cache && !fp.empty()) {
        const measurement* known = cache->find(cacheKey);
        if (known && known->fingerprint == fp && known->sha256 == file.sha256) {
            ++in.Counters.CacheHits;
            return true;
        }
    }

    fileReader raw(*opened);
    cancelReader reader(in.ctx(), raw);
    streamHash h = hashStream(reader, size + 1);
    in.Counters.HashBytes += static_cast<std::int64_t>(h.bytes);
    if (h.err || h.bytes != size || h.sha256 != file.sha256) return false;

    // Accepted by its hash; without a fingerprint nothing can be remembered.
    if (fp.empty()) return true;
    // Changed while it was read: what was hashed may not be what is there.
    if (fileFingerprint(*opened) != fp) return false;
    if (cache) cache->store(cacheKey, measurement{fp, file.sha256, false});
    return true;
}

bool matchInPass(Installer& in, std::string_view key, measurementPass& pass, measurementCache* cache,
                 const File& file) {
    return cachedInPass(in, key, pass, cache, file) || matchFile(in, key, &pass.folders, cache, file);
}

bool trustInPass(Installer& in, std::string_view key, measurementPass& pass, measurementCache* cache,
                 const File& file, const measurement* placed) {
    // Full verification promises that every file is read.
    if (in.Options.FullVerification) return false;
    // A size proves nothing about bytes nobody here wrote or hashed.
    if (!placed || placed->fingerprint.empty() || placed->sha256 != file.sha256) return false;
    observed now = observeInPass(in, key, pass);
    if (now.fingerprint != placed->fingerprint || now.size != file.size) return false;
    if (cache) cache->store(std::string(key), measurement{now.fingerprint, file.sha256, true});
    return true;
}

streamHash hashStream(Reader& r, std::uint64_t limit) {
    Sha256 hasher;
    streamHash out = hashInto(hasher, r, limit);
    if (!out.err) out.sha256 = base::hexEncode(hasher.finish());
    return out;
}

streamHash hashInto(Sha256& hasher, Reader& r, std::uint64_t limit) {
    streamHash out;
    const std::size_t chunk = static_cast<std::size_t>(std::clamp<std::uint64_t>(limit, 1, kHashChunk));
    auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(chunk);
    while (out.bytes < limit) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, limit - out.bytes));
        auto n = r.read(std::span(buf.get(), want));
        if (!n) {
            out.err = n.error();
            return out;
        }
        if (*n == 0) break;
        const std::size_t got = std::min(*n, want);
        hasher.update(std::span<const std::uint8_t>(buf.get(), got));
        out.bytes += got;
    }
    return out;
}

}  // namespace orvelplan
