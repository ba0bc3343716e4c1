// Arbitrary bytes through the strict decoder into the engine's own document records. A refusal must be
// errUpdateRejected; an accepted document must be UTF-8, must parse as one plain JSON value with no repeated name in
// any object, and its value must survive json() and decode again unchanged.
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/shared_errors.h"
#include "base/text.h"
#include "orvelplan/catalog/json.h"
#include "orvelplan/catalog/update.h"
#include "orvelplan/measure/measurements.h"
#include "orvelplan/slot/slot_plan.h"
#include "orvelplan/store/installer.h"

namespace {

using orvelplan::Anchor;

struct Mixed {
    bool b = false;
    int i = 0;
    std::int64_t l = 0;
    std::uint64_t u = 0;
    std::string s;
    std::vector<std::optional<int>> v;
    std::map<std::string, std::vector<std::uint64_t>> m;
    std::optional<std::vector<Anchor>> o;
    std::vector<std::vector<std::string>> n;
    std::map<std::string, std::vector<Mixed>> r;  // nests as deep as the document does
    bool operator==(const Mixed&) const = default;
    template <class V>
    void jsonFields(V& v_) {
        v_("b", b, orvelplan::omitEmpty);
        v_("i", i);
        v_("l", l, orvelplan::omitEmpty);
        v_("u", u);
        v_("s", s, orvelplan::omitEmpty);
        v_("v", v);
        v_("m", m, orvelplan::omitEmpty);
        v_("o", o);
        v_("n", n);
        v_("r", r, orvelplan::omitEmpty);
    }
};

[[noreturn]] void fault(const char* what, std::string_view doc) {
    std::fprintf(stderr, "json fuzz: %s\ndocument: %.*s\n", what, static_cast<int>(doc.size()), doc.data());
    std::abort();
}

// A second opinion from RapidJSON's plain reader: the document parses as one JSON value, and no object in it
// names a member twice.
struct NameCheck : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, NameCheck> {
    std::vector<std::set<std::string>> objects;  // names of each open object; keys belong to the innermost
    bool repeated = false;

    bool StartObject() {
        objects.emplace_back();
        return true;
    }
    bool Key(const char* s, rapidjson::SizeType n, bool) {
        if (!objects.back().emplace(s, n).second) repeated = true;
        return true;
    }
    bool EndObject(rapidjson::SizeType) {
        objects.pop_back();
        return true;
    }
};

template <class T>
void check(std::string_view doc) {
    T value{};
    base::Error err = orvelplan::decode(doc, value);
    if (err) {
        if (!err.is(base::errUpdateRejected)) fault("refusal is not errUpdateRejected", doc);
        return;
    }
    if (!base::validUtf8(doc)) fault("accepted bytes that are not UTF-8", doc);
    rapidjson::MemoryStream in(doc.data(), doc.size());
    rapidjson::Reader reader;
    NameCheck names;
    if (reader.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag>(in, names).IsError()) {
        fault("accepted a document that plain JSON parsing refuses", doc);
    }
    if (names.repeated) fault("accepted a repeated name", doc);

    auto encoded = orvelplan::json(value);
    if (!encoded) fault("a decoded value does not encode", doc);
    T again{};
    if (orvelplan::decode(*encoded, again)) fault("the encoding of a decoded value is refused", *encoded);
    if constexpr (std::equality_comparable<T>) {
        if (!(again == value)) fault("decode(json(x)) differs from x", *encoded);
    }
    auto twice = orvelplan::json(again);
    if (!twice || *twice != *encoded) fault("the encoding is not stable", *encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view doc(reinterpret_cast<const char*>(data), size);
    check<Anchor>(doc);
    check<orvelplan::slotState>(doc);
    check<orvelplan::releaseHead>(doc);
    check<orvelplan::Manifest>(doc);
    check<orvelplan::measurementDocument>(doc);
    check<std::map<std::string, orvelplan::measurement>>(doc);
    check<orvelplan::slotPlan>(doc);
    check<Mixed>(doc);
    check<std::vector<std::optional<std::int64_t>>>(doc);
    return 0;
}
