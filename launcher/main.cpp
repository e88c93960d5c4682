/*
 * Runs loop turns until one asks to quit; a failed start gives the exit status.
 */
#include "launcher/launcher.h"

int main() {
    if (const int status = Launcher::Startup(); status != 0) {
        return status;
    }
    while (Launcher::LoopTurn()) {
    }
    Launcher::Shutdown();
    return 0;
}
