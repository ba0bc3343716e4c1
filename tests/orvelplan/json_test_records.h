// Records shaped like the engine's documents, for the JSON codec's tests and
// fuzz target: they exercise the codec on its own, without the engine.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orvelplan/json.h"

namespace orvelplan::jsontest {

struct Anchor {
    std::int64_t sequence = 0;
    std::string digest;
    bool operator==(const Anchor&) const = default;
    template <class V>
    void jsonFields(V& v) {
        v("sequence", sequence);
        v("digest", digest);
    }
};

struct Active {
    std::string release;
    Anchor anchor;
    bool operator==(const Active&) const = default;
    template <class V>
    void jsonFields(V& v) {
        v("release", release);
        v("anchor", anchor);
    }
};

struct SlotState {
    int schema = 0;
    Active active;  // its members stand at this level
    std::optional<Anchor> hold;
    bool operator==(const SlotState&) const = default;
    template <class V>
    void jsonFields(V& v) {
        v("schema", schema);
        active.jsonFields(v);
        v("hold", hold);
    }
};

struct File {
    std::string path;
    std::string url;
    std::int64_t size = 0;
    std::string sha256;
    bool operator==(const File&) const = default;
    template <class V>
    void jsonFields(V& v) {
        v("path", path);
        v("url", url);
        v("size", size);
        v("sha256", sha256);
    }
};

struct Manifest {
    int schema = 0;
    std::string channel;
    std::int64_t sequence = 0;
    std::string release;
    std::int64_t min_launcher = 0;
    std::int64_t issued_at = 0;
    std::int64_t expires_at = 0;
    std::vector<File> files;
    bool operator==(const Manifest&) const = default;
    template <class V>
    void jsonFields(V& v) {
        v("schema", schema);
        v("channel", channel);
        v("sequence", sequence);
        v("release", release);
        v("min_launcher", min_launcher);
        v("issued_at", issued_at);
        v("expires_at", expires_at);
        v("files", files);
    }
};

struct Measurement {
    std::string fingerprint;
    std::string sha256;
    bool trusted = false;
    bool operator==(const Measurement&) const = default;
    template <class V>
    void jsonFields(V& v) {
        v("fingerprint", fingerprint);
        v("sha256", sha256);
        v("trusted", trusted, orvelplan::omitEmpty);
    }
};

struct MeasurementDocument {
    int schema = 0;
    std::map<std::string, Measurement> files;
    bool operator==(const MeasurementDocument&) const = default;
    template <class V>
    void jsonFields(V& v) {
        v("schema", schema);
        v("files", files);
    }
};

struct Asset {
    std::string sha256;
    std::int64_t size = 0;
    bool operator==(const Asset&) const = default;
    template <class V>
    void jsonFields(V& v) {
        v("sha256", sha256);
        v("size", size);
    }
};

struct Change {
    std::string path;
    std::string action;
    std::optional<Asset> old;
    std::optional<Asset> fresh;
    std::string before;
    std::string staged;
    bool operator==(const Change&) const = default;
    template <class V>
    void jsonFields(V& v) {
        v("path", path);
        v("action", action);
        v("old", old);
        v("new", fresh);
        v("before", before, orvelplan::omitEmpty);
        v("staged", staged, orvelplan::omitEmpty);
    }
};

struct Plan {
    int schema = 0;
    SlotState previous;
    SlotState next;
    bool rollbackable = false;
    std::vector<Change> changes;
    std::string id;
    std::string retired;
    bool operator==(const Plan&) const = default;
    template <class V>
    void jsonFields(V& v) {
        v("schema", schema);
        v("previous", previous);
        v("next", next);
        v("rollbackable", rollbackable);
        v("changes", changes);
        v("id", id);
        v("retired", retired, orvelplan::omitEmpty);
    }
};

}  // namespace orvelplan::jsontest
