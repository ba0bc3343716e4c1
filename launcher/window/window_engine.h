// The window's engine operations over the real update engine: one start-up
// release for the window's whole life, so what the start-up worker verified
// is what the play worker reads again. Portable, so the same binding runs in
// Vuro.exe and in the native benchmarks.
#pragma once

#include "launcher/update/updater.h"
#include "launcher/window/launcher_window.h"

namespace launcher {

// Fills the engine members of ops (updateBeforeLogin, activeDirContext,
// verifiedRelease, verifyActiveFiles, reclaimUpdateRetention,
// verifyGameBinaries, readSettings) over update.
void bindEngineOps(windowOps& ops, const updateOps& update);

}  // namespace launcher
