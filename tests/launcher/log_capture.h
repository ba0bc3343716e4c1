// A log sink for launcher tests: keeps every line the shared logger wrote.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace launcher::logtest {

class MemorySink : public base::LogSink {
public:
    void write(std::string_view line) override {
        std::lock_guard lock(mu);
        lines.emplace_back(line);
    }
    // Messages without their time prefix (date and time are two words) and line end.
    std::vector<std::string> messages() {
        std::lock_guard lock(mu);
        std::vector<std::string> out;
        for (const std::string& l : lines) {
            std::string m = l.substr(l.find(' ', l.find(' ') + 1) + 1);
            while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
            out.push_back(m);
        }
        return out;
    }
    // Every line, as one text.
    std::string text() {
        std::lock_guard lock(mu);
        std::string out;
        for (const std::string& l : lines) out += l;
        return out;
    }
    void clear() {
        std::lock_guard lock(mu);
        lines.clear();
    }
    std::mutex mu;
    std::vector<std::string> lines;
};

}  // namespace launcher::logtest
