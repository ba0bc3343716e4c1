#include "launcher/entry/console_attach.h"

namespace launcher {

consoleAttach attachParentConsole(const consoleOps& ops) {
    consoleAttach done;
    std::vector<stdStream> nowhere;
    for (stdStream s : {stdStream::output, stdStream::error}) {
        if (!ops.redirected(s)) nowhere.push_back(s);
    }
    // A console attached while every stream goes to a file or a pipe would
    // only tie this process to a window it never writes to.
    if (nowhere.empty() || !ops.attachParent()) return done;
    done.attached = true;
    for (stdStream s : nowhere) {
        if (ops.reopen(s)) done.reopened.push_back(s);
    }
    return done;
}

}  // namespace launcher
