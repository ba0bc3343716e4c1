// The build settings of the fuzzers: a build that does not update, numbered 2.
#include "launcher/entry/build_settings.h"

namespace launcher {

const BuildSettings& buildSettings() {
    static const BuildSettings settings{"", "", "", "2", "", "", ""};
    return settings;
}

}  // namespace launcher
