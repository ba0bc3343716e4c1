#include "orvelplan/fresh/tar_reader.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/format.h"

namespace orvelplan {

using base::Error;

const Error errTarInvalid = Error::make("archivo tar invalido");

namespace {

using Block = std::array<std::uint8_t, kTarBlock>;

Error bad(std::string_view what) {
    return base::errorf("%w: %s", errTarInvalid, what);
}

std::span<const std::uint8_t> field(const Block& b, std::size_t at, std::size_t len) {
    return std::span<const std::uint8_t>(b.data() + at, len);
}

// A text field up to its first NUL.
std::string text(std::span<const std::uint8_t> f) {
    const auto end = std::find(f.begin(), f.end(), std::uint8_t{0});
    return std::string(f.begin(), end);
}

bool allZero(const Block& b) {
    return std::all_of(b.begin(), b.end(), [](std::uint8_t c) { return c == 0; });
}

// Octal digits after optional spaces, ended by a space or NUL (or the field's
// end); at least one digit; nothing but spaces and NULs after them.
std::optional<std::int64_t> octal(std::span<const std::uint8_t> f, std::int64_t max) {
    std::size_t i = 0;
    while (i < f.size() && f[i] == ' ') ++i;
    const std::size_t first = i;
    std::int64_t v = 0;
    for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i) {
        v = v * 8 + (f[i] - '0');
        if (v > max) return std::nullopt;
    }
    if (i == first) return std::nullopt;
    for (; i < f.size(); ++i) {
        if (f[i] != ' ' && f[i] != 0) return std::nullopt;
    }
    return v;
}

// Octal, or GNU base-256 (first byte 0x80, big-endian after it); negative
// base-256 values (0xff) are refused.
std::optional<std::int64_t> numeric(std::span<const std::uint8_t> f, std::int64_t max) {
    if ((f[0] & 0x80) == 0) return octal(f, max);
    if (f[0] != 0x80) return std::nullopt;
    std::int64_t v = 0;
    for (std::size_t i = 1; i < f.size(); ++i) {
        if (v > (max >> 8)) return std::nullopt;
        v = (v << 8) | f[i];
    }
    if (v > max) return std::nullopt;
    return v;
}

// The header's checksum counts its own field as eight spaces. Both the
// unsigned sum (POSIX) and the signed one (old writers) are accepted.
bool checksumOK(const Block& b) {
    auto stored = octal(field(b, 148, 8), 8 * 255 * 512);
    if (!stored) return false;
    std::int64_t u = 0;
    std::int64_t s = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        const std::uint8_t c = (i >= 148 && i < 156) ? ' ' : b[i];
        u += c;
        s += static_cast<std::int8_t>(c);
    }
    return *stored == u || *stored == s;
}

enum class Magic { none, ustar, gnu };

Magic magicOf(const Block& b) {
    static constexpr std::array<std::uint8_t, 8> ustar = {'u', 's', 't', 'a', 'r', 0, '0', '0'};
    static constexpr std::array<std::uint8_t, 8> gnu = {'u', 's', 't', 'a', 'r', ' ', ' ', 0};
    if (std::equal(ustar.begin(), ustar.end(), b.begin() + 257)) return Magic::ustar;
    if (std::equal(gnu.begin(), gnu.end(), b.begin() + 257)) return Magic::gnu;
    return Magic::none;
}

// A decimal number of at most max, digits only.
std::optional<std::int64_t> decimal(std::string_view s, std::int64_t max) {
    if (s.empty()) return std::nullopt;
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
        if (v > max) return std::nullopt;
    }
    return v;
}

// A pax time: optional minus, digits, optional fraction.
bool paxTime(std::string_view s) {
    if (!s.empty() && s.front() == '-') s.remove_prefix(1);
    const auto dot = s.find('.');
    const auto digits = [](std::string_view d) {
        return !d.empty() && d.size() <= 30 &&
               std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (dot == std::string_view::npos) return digits(s);
    return digits(s.substr(0, dot)) && digits(s.substr(dot + 1));
}

bool validName(std::string_view name) {
    return !name.empty() && name.size() <= kTarNameMax && name.find('\0') == std::string_view::npos;
}

struct paxFields {
    std::optional<std::string> path;
    std::optional<std::int64_t> size;
};

// Records "<length> <key>=<value>\n" covering the whole header exactly.
Error parsePax(std::string_view body, paxFields& out) {
    std::size_t records = 0;
    while (!body.empty()) {
        if (++records > kTarPaxRecordsMax) return bad("demasiados registros pax");
        const auto space = body.find(' ');
        if (space == std::string_view::npos || space > 6) return bad("registro pax sin longitud");
        auto len = decimal(body.substr(0, space), static_cast<std::int64_t>(body.size()));
        if (!len || static_cast<std::size_t>(*len) < space + 3) return bad("longitud de registro pax invalida");
        const std::string_view record = body.substr(0, static_cast<std::size_t>(*len));
        if (record.back() != '\n') return bad("registro pax sin fin de linea");
        const std::string_view kv = record.substr(space + 1, record.size() - space - 2);
        const auto eq = kv.find('=');
        if (eq == std::string_view::npos || eq == 0) return bad("registro pax sin clave");
        const std::string_view key = kv.substr(0, eq);
        const std::string_view value = kv.substr(eq + 1);
        if (key == "path") {
            if (!validName(value)) return bad("nombre pax invalido");
            out.path = std::string(value);
        } else if (key == "size") {
            auto n = decimal(value, kTarSizeMax);
            if (!n) return bad("tamano pax invalido");
            out.size = *n;
        } else if (key == "mtime" || key == "atime" || key == "ctime") {
            if (!paxTime(value)) return bad("fecha pax invalida");
        } else if (key.starts_with("GNU.sparse.")) {
            // A sparse file's stored bytes are not its content.
            return bad("archivo disperso");
        }
        body.remove_prefix(record.size());
    }
    return Error();
}

// 077777777777: the largest size an octal ustar field holds.
constexpr std::int64_t kOctalSizeMax = 8589934591;

}  // namespace

tarReader::tarReader(Reader& src) : src_(src), body_(*this), scratch_(32 * 1024) {}

base::Result<std::size_t> tarReader::bodyReader::read(std::span<std::uint8_t> buf) {
    tarReader& t = t_;
    if (t.failed_) return base::fail(t.failed_);
    if (t.remaining_ == 0 || buf.empty()) return 0;
    const std::size_t ask =
        static_cast<std::size_t>(std::min<std::int64_t>(t.remaining_, static_cast<std::int64_t>(buf.size())));
    auto n = t.src_.read(buf.first(ask));
    if (!n) {
        t.failed_ = n.error();
        return base::fail(t.failed_);
    }
    if (*n == 0) {
        t.failed_ = bad("fin inesperado dentro de una entrada");
        return base::fail(t.failed_);
    }
    const std::size_t got = std::min(*n, ask);
    t.remaining_ -= static_cast<std::int64_t>(got);
    return got;
}

base::Result<bool> tarReader::readBlock(std::span<std::uint8_t, kTarBlock> block) {
    std::size_t have = 0;
    while (have < block.size()) {
        auto n = src_.read(block.subspan(have));
        if (!n) return base::fail(n.error());
        if (*n == 0) {
            if (have == 0) return false;
            return base::fail(bad("bloque incompleto"));
        }
        have += std::min(*n, block.size() - have);
    }
    return true;
}

Error tarReader::skipRest() {
    while (remaining_ > 0) {
        auto n = body_.read(std::span(scratch_.data(), scratch_.size()));
        if (!n) return n.error();
    }
    while (padding_ > 0) {
        const std::size_t ask = static_cast<std::size_t>(padding_);
        auto n = src_.read(std::span(scratch_.data(), ask));
        if (!n) return n.error();
        if (*n == 0) return bad("fin inesperado en el relleno");
        padding_ -= static_cast<std::int64_t>(std::min(*n, ask));
    }
    return Error();
}

Error tarReader::readSmallBody(std::int64_t size, std::string& out) {
    remaining_ = size;
    padding_ = (kTarBlock - size % kTarBlock) % kTarBlock;
    out.assign(static_cast<std::size_t>(size), '\0');
    std::size_t have = 0;
    while (have < out.size()) {
        auto n = body_.read(std::span(reinterpret_cast<std::uint8_t*>(out.data()) + have, out.size() - have));
        if (!n) return n.error();
        have += *n;
    }
    return skipRest();
}

base::Result<std::optional<tarEntry>> tarReader::next() {
    if (failed_) return base::fail(failed_);
    if (finished_) return std::nullopt;
    auto got = advance();
    if (!got) {
        failed_ = got.error();
    } else if (!*got) {
        finished_ = true;
    }
    return got;
}

base::Result<std::optional<tarEntry>> tarReader::advance() {
    if (Error err = skipRest()) return base::fail(err);
    Block b;
    paxFields pax;
    std::optional<std::string> longName;
    bool sawPax = false;
    bool sawLongName = false;
    bool sawLongLink = false;
    // Every turn reads at least one block, so the loop ends with the input.
    for (;;) {
        auto got = readBlock(b);
        if (!got) return base::fail(got.error());
        if (!*got) return base::fail(bad("fin inesperado sin marca de final"));
        const bool pending = sawPax || sawLongName || sawLongLink;
        if (allZero(b)) {
            if (pending) return base::fail(bad("cabecera extendida sin entrada"));
            // The end marker is two zero blocks; a lone one at the very end is tolerated.
            auto second = readBlock(b);
            if (!second) return base::fail(second.error());
            if (*second && !allZero(b)) return base::fail(bad("bloque cero aislado"));
            return std::optional<tarEntry>();
        }
        if (!checksumOK(b)) return base::fail(bad("suma de control incorrecta"));
        const Magic magic = magicOf(b);
        if (magic == Magic::none) return base::fail(bad("formato desconocido"));
        auto size = numeric(field(b, 124, 12), kTarSizeMax);
        if (!size) return base::fail(bad("tamano invalido"));
        const char type = static_cast<char>(b[156]);
        std::string meta;
        switch (type) {
            case 'x':
                if (sawPax) return base::fail(bad("cabecera pax repetida"));
                sawPax = true;
                if (*size > static_cast<std::int64_t>(kTarPaxMax))
                    return base::fail(bad("cabecera pax demasiado grande"));
                if (Error err = readSmallBody(*size, meta)) return base::fail(err);
                if (Error err = parsePax(meta, pax)) return base::fail(err);
                continue;
            case 'g':
                // Global defaults name nothing a pack uses; they are read and dropped.
                if (*size > static_cast<std::int64_t>(kTarPaxMax))
                    return base::fail(bad("cabecera pax demasiado grande"));
                if (Error err = readSmallBody(*size, meta)) return base::fail(err);
                continue;
            case 'L':
            case 'K': {
                bool& seen = type == 'L' ? sawLongName : sawLongLink;
                if (seen) return base::fail(bad("nombre largo repetido"));
                seen = true;
                if (*size > static_cast<std::int64_t>(kTarNameMax) + 1)
                    return base::fail(bad("nombre largo demasiado grande"));
                if (Error err = readSmallBody(*size, meta)) return base::fail(err);
                if (type == 'L') {
                    meta.resize(std::min(meta.size(), meta.find('\0')));
                    if (!validName(meta)) return base::fail(bad("nombre largo invalido"));
                    longName = std::move(meta);
                }
                continue;
            }
            case '0':
            case '\0': break;
            default:
                return base::fail(bad(base::format("entrada que no es un archivo regular (tipo %q)",
                                                   std::string(1, b[156] >= 0x20 && b[156] < 0x7f ? type : '?'))));
        }

        tarEntry e;
        if (pax.path) {
            e.name = *pax.path;
        } else if (longName) {
            e.name = *longName;
        } else {
            e.name = text(field(b, 0, 100));
            // In ustar the prefix field extends the name; GNU uses that space for other things.
            if (magic == Magic::ustar) {
                if (std::string prefix = text(field(b, 345, 155)); !prefix.empty()) e.name = prefix + "/" + e.name;
            }
        }
        if (!validName(e.name)) return base::fail(bad("nombre invalido"));
        e.size = *size;
        if (pax.size) {
            // The extended size stands in for a header field too small to hold it; otherwise both must agree.
            if (*pax.size != *size && *pax.size <= kOctalSizeMax)
                return base::fail(bad("tamano pax distinto de la cabecera"));
            e.size = *pax.size;
        }
        remaining_ = e.size;
        padding_ = (kTarBlock - e.size % kTarBlock) % kTarBlock;
        return std::optional<tarEntry>(std::move(e));
    }
}

}  // namespace orvelplan
