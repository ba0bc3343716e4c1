// An open file as a Reader, so long reads can go through a cancelReader.
#pragma once

#include "orvelplan/store/fs.h"
#include "orvelplan/store/io.h"

namespace orvelplan {

class fileReader final : public Reader {
public:
    explicit fileReader(OpenFile& f) : f_(f) {}
    base::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        return f_.read(std::span<char>(reinterpret_cast<char*>(buf.data()), buf.size()));
    }

private:
    OpenFile& f_;
};

}  // namespace orvelplan
