#include "orvelplan/catalog/json.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace orvelplan::jsonDetail {

const char* refusalName(Refusal r) {
    switch (r) {
        case Refusal::none: return "none";
        case Refusal::syntax: return "syntax";
        case Refusal::encoding: return "encoding";
        case Refusal::trailing: return "trailing";
        case Refusal::duplicateName: return "duplicateName";
        case Refusal::unknownMember: return "unknownMember";
        case Refusal::wrongType: return "wrongType";
        case Refusal::outOfRange: return "outOfRange";
        case Refusal::null: return "null";
        case Refusal::tooDeep: return "tooDeep";
    }
    return "?";
}

namespace {

constexpr std::size_t kMaxDepth = 512;

// The reader validates the bytes of a document but decodes a \u escape of a lone low surrogate into UTF-8 form
// (ED B0..BF ..): no valid UTF-8 has ED followed by A0..BF, so that pair marks it.
bool escapedSurrogate(const char* s, std::size_t n) {
    const char* end = s + n;
    for (const char* p = s; (p = static_cast<const char*>(std::memchr(p, 0xED, static_cast<std::size_t>(end - p))));
         ++p) {
        if (p + 1 < end && static_cast<unsigned char>(p[1]) >= 0xA0) return true;
    }
    return false;
}

// A SAX handler that writes every value straight into its place in the target. Each open object or array is a
// frame; a record frame remembers which members it has seen, a map refuses a key it holds already, so a repeated
// name is caught in the same pass without keeping the names.
class Handler {
public:
    // escapes: whether the document holds a backslash at all; without one no text can hold an escaped surrogate.
    Handler(Slot root, bool escapes) : next_(root), escapes_(escapes) { frames_.reserve(16); }

    Refusal refusal = Refusal::none;

    bool Null() {
        Slot s = target();
        if (s.type->kind == Kind::optional || s.nullable) return true;  // absent: stays empty
        return refuse(Refusal::null);
    }

    bool Bool(bool b) {
        Slot s = value();
        if (s.type->kind != Kind::boolean) return refuse(Refusal::wrongType);
        *static_cast<bool*>(s.p) = b;
        return true;
    }

    bool Int(int i) { return signedNumber(i); }
    bool Int64(std::int64_t i) { return signedNumber(i); }
    bool Uint(unsigned u) { return unsignedNumber(u); }
    bool Uint64(std::uint64_t u) { return unsignedNumber(u); }

    // A fraction, an exponent or an integer beyond 64 bits: no member type holds it exactly.
    bool Double(double) { return refuse(numeric(value()) ? Refusal::outOfRange : Refusal::wrongType); }

    bool RawNumber(const char*, rapidjson::SizeType, bool) { return refuse(Refusal::syntax); }

    bool String(const char* s, rapidjson::SizeType n, bool) {
        if (escapes_ && escapedSurrogate(s, n)) return refuse(Refusal::encoding);
        Slot slot = value();
        if (slot.type->kind != Kind::string) return refuse(Refusal::wrongType);
        static_cast<std::string*>(slot.p)->assign(s, n);
        return true;
    }

    bool StartObject() {
        Slot s = value();
        if (s.type->kind != Kind::record && s.type->kind != Kind::map) return refuse(Refusal::wrongType);
        return open(s);
    }

    bool Key(const char* s, rapidjson::SizeType n, bool) {
        if (escapes_ && escapedSurrogate(s, n)) return refuse(Refusal::encoding);
        Frame& f = frames_.back();
        std::string_view name(s, n);
        if (f.container.type->kind == Kind::map) {
            void* p = f.container.type->insert(f.container.p, name);
            if (!p) return refuse(Refusal::duplicateName);
            next_ = Slot{p, f.container.type->element, false};
            return true;
        }
        unsigned index = 0;
        if (!f.container.type->find(f.container.p, name, next_, index) || index >= 64) {
            return refuse(Refusal::unknownMember);
        }
        const std::uint64_t bit = std::uint64_t{1} << index;
        if (f.seen & bit) return refuse(Refusal::duplicateName);
        f.seen |= bit;
        return true;
    }

    bool EndObject(rapidjson::SizeType) {
        frames_.pop_back();
        return true;
    }

    bool StartArray() {
        Slot s = value();
        if (s.type->kind != Kind::list) return refuse(Refusal::wrongType);
        return open(s);
    }

    bool EndArray(rapidjson::SizeType) {
        frames_.pop_back();
        return true;
    }

private:
    struct Frame {
        Slot container;
        std::uint64_t seen;
    };

    // The place of the value that starts now: a new element of the open list, or the member or map entry that
    // the last key named (the root before anything else).
    Slot target() {
        if (!frames_.empty()) {
            const Slot& c = frames_.back().container;
            if (c.type->kind == Kind::list) return Slot{c.type->append(c.p), c.type->element, false};
        }
        return next_;
    }

    // As target, with an optional filled in: a non-null value makes it present.
    Slot value() {
        Slot s = target();
        if (s.type->kind == Kind::optional) s = Slot{s.type->emplace(s.p), s.type->element, false};
        return s;
    }

    static bool numeric(const Slot& s) {
        return s.type->kind == Kind::int32 || s.type->kind == Kind::int64 || s.type->kind == Kind::uint64;
    }

    bool signedNumber(std::int64_t v) {
        Slot s = value();
        switch (s.type->kind) {
            case Kind::int32:
                if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) break;
                *static_cast<int*>(s.p) = static_cast<int>(v);
                return true;
            case Kind::int64: *static_cast<std::int64_t*>(s.p) = v; return true;
            case Kind::uint64:
                if (v < 0) break;
                *static_cast<std::uint64_t*>(s.p) = static_cast<std::uint64_t>(v);
                return true;
            default: return refuse(Refusal::wrongType);
        }
        return refuse(Refusal::outOfRange);
    }

    bool unsignedNumber(std::uint64_t v) {
        Slot s = value();
        switch (s.type->kind) {
            case Kind::int32:
                if (v > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) break;
                *static_cast<int*>(s.p) = static_cast<int>(v);
                return true;
            case Kind::int64:
                if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) break;
                *static_cast<std::int64_t*>(s.p) = static_cast<std::int64_t>(v);
                return true;
            case Kind::uint64: *static_cast<std::uint64_t*>(s.p) = v; return true;
            default: return refuse(Refusal::wrongType);
        }
        return refuse(Refusal::outOfRange);
    }

    // Only a record that contains itself can nest without end; its destructor and its encoding recurse, so the
    // depth stays far below what a thread's stack takes.
    bool open(const Slot& s) {
        if (frames_.size() >= kMaxDepth) return refuse(Refusal::tooDeep);
        frames_.push_back(Frame{s, 0});
        return true;
    }

    bool refuse(Refusal r) {
        refusal = r;
        return false;
    }

    std::vector<Frame> frames_;
    Slot next_;
    bool escapes_;
};

// RapidJSON's UTF-8 with the ASCII case of its validation inlined: nearly every byte of a document is ASCII, and
// an out-of-line call per character was most of the decoding time. Other bytes go through RapidJSON's own check.
struct Utf8 : rapidjson::UTF8<char> {
    template <class InputStream, class OutputStream>
    RAPIDJSON_FORCEINLINE static bool Validate(InputStream& is, OutputStream& os) {
        if (!(static_cast<unsigned char>(is.Peek()) & 0x80)) {
            os.Put(is.Take());
            return true;
        }
        return rapidjson::UTF8<char>::Validate(is, os);
    }
};

bool jsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Writes into a std::string; the writer needs only Put and Flush.
struct StringOut {
    using Ch = char;
    std::string& s;
    void Put(char c) { s.push_back(c); }
    void Flush() {}
};

// Validating writer: a text that is not UTF-8 fails the encoding instead of producing a document that decode
// would refuse.
using Writer = rapidjson::Writer<StringOut, rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator,
                                 rapidjson::kWriteValidateEncodingFlag>;

bool write(Writer& w, const void* p, const Type* t);

bool empty(const void* p, const Type* t) {
    switch (t->kind) {
        case Kind::boolean: return !*static_cast<const bool*>(p);
        case Kind::int32: return *static_cast<const int*>(p) == 0;
        case Kind::int64: return *static_cast<const std::int64_t*>(p) == 0;
        case Kind::uint64: return *static_cast<const std::uint64_t*>(p) == 0;
        case Kind::string: return static_cast<const std::string*>(p)->empty();
        case Kind::list:
        case Kind::map: return t->size(p) == 0;
        case Kind::optional: return t->value(p) == nullptr;
        case Kind::record: return false;
    }
    return false;
}

bool writeName(Writer& w, std::string_view name) {
    return w.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
}

class MemberWriter final : public Sink {
public:
    explicit MemberWriter(Writer& w) : w_(w) {}
    bool item(std::string_view name, const void* value, const Type* type, bool omitEmpty) override {
        if ((omitEmpty || type->kind == Kind::optional) && empty(value, type)) return true;
        return writeName(w_, name) && write(w_, value, type);
    }

private:
    Writer& w_;
};

class EntryWriter final : public Sink {
public:
    explicit EntryWriter(Writer& w) : w_(w) {}
    bool item(std::string_view key, const void* value, const Type* type, bool) override {
        return writeName(w_, key) && write(w_, value, type);
    }

private:
    Writer& w_;
};

class ElementWriter final : public Sink {
public:
    explicit ElementWriter(Writer& w) : w_(w) {}
    bool item(std::string_view, const void* value, const Type* type, bool) override { return write(w_, value, type); }

private:
    Writer& w_;
};

bool write(Writer& w, const void* p, const Type* t) {
    switch (t->kind) {
        case Kind::boolean: return w.Bool(*static_cast<const bool*>(p));
        case Kind::int32: return w.Int(*static_cast<const int*>(p));
        case Kind::int64: return w.Int64(*static_cast<const std::int64_t*>(p));
        case Kind::uint64: return w.Uint64(*static_cast<const std::uint64_t*>(p));
        case Kind::string: {
            const auto& s = *static_cast<const std::string*>(p);
            if (s.size() > std::numeric_limits<rapidjson::SizeType>::max()) return false;
            return w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
        }
        case Kind::optional: {
            const void* v = t->value(p);
            return v ? write(w, v, t->element) : w.Null();
        }
        case Kind::record: {
            MemberWriter members(w);
            return w.StartObject() && t->each(p, members) && w.EndObject();
        }
        case Kind::map: {
            EntryWriter entries(w);
            return w.StartObject() && t->each(p, entries) && w.EndObject();
        }
        case Kind::list: {
            ElementWriter elements(w);
            return w.StartArray() && t->each(p, elements) && w.EndArray();
        }
    }
    return false;
}

}  // namespace

Refusal decodeInto(std::string_view bytes, Slot root, std::size_t longestString) {
    // The reader counts string lengths in 32 bits; no document of the engine comes near that.
    if (bytes.size() >= std::numeric_limits<rapidjson::SizeType>::max()) return Refusal::syntax;
    rapidjson::MemoryStream in(bytes.data(), bytes.size());
    Handler handler(root, !bytes.empty() && std::memchr(bytes.data(), '\\', bytes.size()) != nullptr);
    rapidjson::GenericReader<Utf8, Utf8> reader(nullptr, std::max<std::size_t>(256, std::min(longestString, bytes.size()) + 1));
    // Iterative: nesting depth costs heap, not stack. Stop after the first value and look at the rest here, so a
    // second value is refused whatever it is.
    constexpr unsigned flags =
        rapidjson::kParseValidateEncodingFlag | rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseIterativeFlag;
    rapidjson::ParseResult result = reader.Parse<flags>(in, handler);
    if (result.IsError()) {
        if (handler.refusal != Refusal::none) return handler.refusal;
        switch (result.Code()) {
            case rapidjson::kParseErrorStringInvalidEncoding:
            case rapidjson::kParseErrorStringUnicodeSurrogateInvalid: return Refusal::encoding;
            default: return Refusal::syntax;
        }
    }
    for (std::size_t i = in.Tell(); i < bytes.size(); ++i) {
        if (!jsonSpace(bytes[i])) return Refusal::trailing;
    }
    return Refusal::none;
}

bool encodeInto(std::string& out, const void* value, const Type* type) {
    StringOut sink{out};
    Writer w(sink);
    return write(w, value, type) && w.IsComplete();
}

}  // namespace orvelplan::jsonDetail
