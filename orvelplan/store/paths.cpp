#include "orvelplan/store/paths.h"
#include "orvelplan/store/store_layout.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <rapidjson/document.h>

#include "base/text.h"

namespace orvelplan {

namespace {

// Whole components that are never the engine's business: its own state,
// version control, the player's data and logs, the account files.
constexpr std::string_view kReservedNames[] = {
    ".git",   ".local",          store::kFolder, "logs",          "log",          "dump",       "screenshots",
    "tavesh", "identity.sqlite", "account.json", ".release.json", "launcher.log", "qxmods.log",
};
constexpr std::string_view kReservedSuffixes[] = {".dpapi", ".pem", ".sqlite"};

// Characters a component of an all-ASCII path may hold: letters, digits and
// _ . space + ! % ( ) & [ ] -
constexpr std::array<bool, 256> makeComponentChars() {
    std::array<bool, 256> t{};
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (unsigned char c : std::string_view("_. +!%()&[]-")) t[c] = true;
    return t;
}
constexpr std::array<bool, 256> kComponentChars = makeComponentChars();

constexpr char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool hexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// s lower-cased equals lower (which is already lower case). Non-ASCII bytes
// compare exactly: the only non-ASCII paths that get this far are the policy's
// unicode paths, whose characters lie in U+0080..U+00FF, and none of those
// lower-cases to ASCII.
bool equalsLowered(std::string_view s, std::string_view lower) {
    if (s.size() != lower.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (lowerAscii(s[i]) != lower[i]) return false;
    }
    return true;
}

bool loweredIn(std::string_view s, const std::vector<std::string>& rows) {
    for (const auto& row : rows) {
        if (equalsLowered(s, row)) return true;
    }
    return false;
}

// stem: the lower-cased component up to its first dot.
bool reservedDevice(std::string_view stem) {
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
    return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' && stem[3] <= '9';
}

// Index of the '/' that ends the component starting at start, or the path's
// size. A plain loop: the components are short and there are many.
std::size_t componentEnd(std::string_view path, std::size_t start) {
    while (start < path.size() && path[start] != '/') ++start;
    return start;
}

bool safeComponent(std::string_view c, bool ascii) {
    if (c.empty() || c == "." || c == "..") return false;
    if (c.front() == ' ' || c.back() == '.' || c.back() == ' ') return false;
    // One pass over the bytes (this runs for every file of every catalog):
    // "%..", escapes, the character class, the first dot and the lower-cased
    // copy, which fits because a component is never longer than the path.
    std::array<char, kMaxSafePathBytes> buf;
    std::size_t dot = c.size();
    for (std::size_t i = 0; i < c.size(); ++i) {
        char ch = c[i];
        if (ch == '%' && i + 2 < c.size()) {
            if (c[i + 1] == '.' && c[i + 2] == '.') return false;
            if (hexDigit(c[i + 1]) && hexDigit(c[i + 2])) return false;
        }
        if (ascii && !kComponentChars[static_cast<unsigned char>(ch)]) return false;
        if (ch == '.' && dot == c.size()) dot = i;
        buf[i] = lowerAscii(ch);
    }
    std::string_view lower(buf.data(), c.size());
    if (reservedDevice(lower.substr(0, dot))) return false;
    // The first and last bytes rule out nearly every row without a memcmp.
    for (auto name : kReservedNames) {
        if (lower.size() == name.size() && lower.front() == name.front() && lower == name) return false;
    }
    for (auto suffix : kReservedSuffixes) {
        if (lower.back() == suffix.back() && lower.ends_with(suffix)) return false;
    }
    return true;
}

bool readInt(const rapidjson::Value& doc, const char* name, std::int64_t& out) {
    auto it = doc.FindMember(name);
    if (it == doc.MemberEnd() || it->value.IsNull()) return true;
    if (!it->value.IsInt64()) return false;
    out = it->value.GetInt64();
    return true;
}

bool readStrings(const rapidjson::Value& doc, const char* name, std::vector<std::string>& out) {
    auto it = doc.FindMember(name);
    if (it == doc.MemberEnd() || it->value.IsNull()) return true;
    if (!it->value.IsArray()) return false;
    for (const auto& v : it->value.GetArray()) {
        if (!v.IsString()) return false;
        out.emplace_back(v.GetString(), v.GetStringLength());
    }
    return true;
}

}  // namespace

std::optional<PathPolicy> decodePathPolicy(std::string_view text) {
    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
    if (doc.HasParseError() || !doc.IsObject()) return std::nullopt;
    PathPolicy p;
    if (!readInt(doc, "schema", p.schema) || !readStrings(doc, "root_files", p.rootFiles) ||
        !readStrings(doc, "retired_root_files", p.retiredRootFiles) ||
        !readInt(doc, "retired_through_sequence", p.retiredThroughSequence) ||
        !readStrings(doc, "directories", p.directories) || !readStrings(doc, "unicode_paths", p.unicodePaths)) {
        return std::nullopt;
    }
    return p;
}

PathPolicy requirePathPolicy(std::string_view text) {
    auto p = decodePathPolicy(text);
    if (!p || p->schema != 1) {
        // Without a policy no path can be judged; nothing may run.
        std::fputs("invalid embedded path policy\n", stderr);
        std::fflush(stderr);
        std::_Exit(2);
    }
    return std::move(*p);
}

const PathPolicy& pathPolicy() {
    static const PathPolicy policy = requirePathPolicy(embeddedPathPolicy());
    return policy;
}

const std::vector<std::string>& retiredRootFiles() {
    return pathPolicy().retiredRootFiles;
}

std::int64_t retiredThroughSequence() {
    return pathPolicy().retiredThroughSequence;
}

bool retiredRootFile(std::string_view path, std::int64_t sequence) {
    const auto& p = pathPolicy();
    if (sequence > p.retiredThroughSequence) return false;
    return std::ranges::find(p.retiredRootFiles, path) != p.retiredRootFiles.end();
}

bool SafePath(std::string_view path) {
    if (path.empty() || path.size() > kMaxSafePathBytes) return false;
    const PathPolicy& policy = pathPolicy();

    bool ascii = true;
    for (char c : path) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    // Names outside ASCII cannot be judged by the character class; only the
    // listed ones are the game's, spelled exactly.
    if (!ascii &&
        (!base::validUtf8(path) || std::ranges::find(policy.unicodePaths, path) == policy.unicodePaths.end())) {
        return false;
    }

    std::size_t firstEnd = componentEnd(path, 0);
    std::string_view first = path.substr(0, firstEnd);

    // The component folder's own protected sub-folders.
    if (firstEnd < path.size() && equalsLowered(first, "quorin")) {
        std::string_view second = path.substr(firstEnd + 1, componentEnd(path, firstEnd + 1) - firstEnd - 1);
        if (equalsLowered(second, "tqen") || equalsLowered(second, "kembrol")) return false;
    }

    for (std::size_t start = 0;;) {
        std::size_t end = componentEnd(path, start);
        if (!safeComponent(path.substr(start, end - start), ascii)) return false;
        if (end == path.size()) break;
        start = end + 1;
    }

    return loweredIn(first, firstEnd == path.size() ? policy.rootFiles : policy.directories);
}

}  // namespace orvelplan
