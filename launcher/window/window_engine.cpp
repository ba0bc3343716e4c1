#include "launcher/window/window_engine.h"

#include <memory>
#include <optional>

#include "launcher/update/maintenance.h"
#include "launcher/update/startup_update.h"

namespace launcher {

void bindEngineOps(windowOps& ops, const updateOps& update) {
    auto startup = std::make_shared<startupRelease>();
    ops.updateBeforeLogin = [startup, update](const base::Context& ctx, const base::Path& root, const postFn& post,
                                              const config& settings) {
        return startup->updateBeforeLogin(ctx, root, post, settings, update);
    };
    ops.activeDirContext = [startup, update](const base::Context& ctx, const base::Path& root) {
        return startup->activeDirContext(ctx, root, update);
    };
    ops.verifiedRelease = [startup]() -> std::optional<verifiedGame> {
        if (!startup->verified || !startup->game) return std::nullopt;
        return verifiedGame{startup->verified->anchor.sequence, *startup->game};
    };
    ops.verifyActiveFiles = [update](const base::Context& ctx, const base::Path& root,
                                     const orvelplan::FileCountProgress& progress) {
        return verifyActiveFiles(ctx, root, progress, update);
    };
    ops.reclaimUpdateRetention = [update](const base::Context& ctx, const base::Path& root) {
        reclaimUpdateRetention(ctx, root, update.settings);
    };
    ops.verifyGameBinaries = [](const base::Path& folder, std::string_view game, std::string_view mods) {
        return verifyGameBinaries(folder, game, mods);
    };
    ops.readSettings = readSettingsFile;
}

}  // namespace launcher
