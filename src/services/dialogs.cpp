/*
 * Serves the game's common and message dialogs, and passes save-dialog names on to their own
 * resolver. One atomic status drives the message dialog: initialising moves it from none to
 * initialized, opening to running, and the end of the box to finished, from where it may be opened
 * again. Opening copies the text and hands it to a detached thread that shows the box, so the call
 * returns at once and the game learns of the end by polling. The common dialog must be initialised
 * first.
 */
#include "services/dialogs.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "memory.h"
#include "services/guest_pointer.h"
#include "platform/message_box.h"
#include "resolve.h"
#include "services/identity.h"

namespace dialogs {
namespace {

constexpr std::int32_t NOT_INITIALIZED = std::int32_t(0x80B80001);
constexpr std::int32_t ALREADY_INITIALIZED = std::int32_t(0x80B80002);
constexpr std::int32_t BUSY = std::int32_t(0x80B80004);
constexpr std::int32_t BAD_STATUS = std::int32_t(0x80B80006);
constexpr std::int32_t OUT_OF_MEMORY = std::int32_t(0x80B80009);
constexpr std::int32_t BAD_SIZE = std::int32_t(0x80B8000A);
constexpr std::int32_t NULL_ARGUMENT = std::int32_t(0x80B8000D);
constexpr std::int32_t BAD_PARAMETER = std::int32_t(0x80B8000F);

enum : std::int32_t { STATUS_NONE = 0, STATUS_INITIALIZED = 1, STATUS_RUNNING = 2, STATUS_FINISHED = 3 };

// The game's own layout, 136 bytes in all. The first three fields make up the 48 bytes that
// `base_size` must state, and `size` must state the whole.
struct Params {
    std::uint64_t base_size;
    char base_reserved[36];
    std::uint32_t magic;
    std::uint64_t size;
    std::uint32_t mode;
    std::uint32_t pad;
    const struct UserMessage* user;
    const void* progress;
    const void* system;
    std::int32_t user_id;
    char reserved[40];
    std::uint32_t final_pad;
};
static_assert(sizeof(Params) == 136);

struct UserMessage {
    std::uint32_t type;
    std::uint32_t pad;
    const char* message;
    const void* buttons;
    char reserved[24];
};
static_assert(sizeof(UserMessage) == 48);

// Heap copy of the text; it belongs to message_open until the thread starts, and then to show,
// which frees it.
struct UiMessage {
    char message[8192];
    std::uint32_t flags;
};

std::atomic<std::int32_t> initialized{0};
std::atomic<std::int32_t> status{STATUS_NONE};

std::int32_t common_initialize() {
    // The exchange lets just one caller see the old 0, even when two threads initialise at once.
    return initialized.exchange(1) == 0 ? 0 : ALREADY_INITIALIZED;
}

std::int32_t message_initialize() {
    if (!initialized.load()) {
        return NOT_INITIALIZED;
    }
    // Succeeds once: nothing here sets the status back to none, so later calls get BUSY.
    std::int32_t expected = STATUS_NONE;
    return status.compare_exchange_strong(expected, STATUS_INITIALIZED) ? 0 : BUSY;
}

void* show(void* argument) {
    auto* message = static_cast<UiMessage*>(argument);
    Platform::ShowMessageBox("Emberfall", message->message);
    std::free(message);
    // Stored last, after the box has returned and the copy is freed, because a new open may begin
    // as soon as this is seen.
    status.store(STATUS_FINISHED);
    return nullptr;
}

std::int32_t message_open(const Params* params) {
    // An early look that refuses before any work; the state is claimed only by the exchange
    // further down.
    const std::int32_t current = status.load();
    if (current != STATUS_INITIALIZED && current != STATUS_FINISHED) {
        return BAD_STATUS;
    }
    if (!guest_readable(params)) {
        return NULL_ARGUMENT;
    }
    if (params->size != sizeof(Params) || params->base_size != 48) {
        return BAD_SIZE;
    }
    const UserMessage* user = params->user;
    // The order matters: `user` is checked as readable before its message pointer is read. Mode 1
    // is the only one served.
    if (params->mode != 1 || !guest_readable(user) || user->message == nullptr) {
        return BAD_PARAMETER;
    }
    auto* message = static_cast<UiMessage*>(std::calloc(1, sizeof(UiMessage)));
    if (message == nullptr) {
        return OUT_OF_MEMORY;
    }
    // Copied before the call returns, so the box does not depend on what the game later does with
    // its memory.
    if (memory_guest_string(user->message, message->message, sizeof(message->message)) < 0) {
        std::free(message);
        return BAD_PARAMETER;
    }
    // Taking the dialog is one compare-and-swap from the state seen, so that of two threads
    // opening at once only one gets it; the other finds it running. A dialog that finished in the
    // meantime may still be opened.
    std::int32_t seen = current;
    // A failed exchange, even a spurious one, reloads `seen`, so the loop judges the current state
    // each time round.
    while (!status.compare_exchange_weak(seen, STATUS_RUNNING)) {
        if (seen != STATUS_INITIALIZED && seen != STATUS_FINISHED) {
            std::free(message);
            return BAD_STATUS;
        }
    }
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole milliseconds: 12 s and 345678901 ns give 12345.
    const unsigned long long tick_ms =
        static_cast<unsigned long long>(now.tv_sec) * 1000 + static_cast<unsigned long long>(now.tv_nsec) / 1000000;
    std::printf("Opening game message dialog: %.500s\n", message->message);
    std::fprintf(stderr, "DIALOG tick_ms=%llu thread=%lu caller=%p message=%.500s\n", tick_ms,
                 static_cast<unsigned long>(::syscall(SYS_gettid)), __builtin_return_address(0), message->message);
    std::fflush(stdout);
    std::fflush(stderr);
    // The game keeps running while the box is shown and polls the status.
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // No one joins the thread, so it must be detached for its resources to be released.
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int started = pthread_create(&thread, &attributes, show, message);
    pthread_attr_destroy(&attributes);
    if (started != 0) {
        // The thread never ran, so the copy is still owned here. The status leaves running, or
        // each later open would be refused.
        std::free(message);
        status.store(STATUS_INITIALIZED);
        return OUT_OF_MEMORY;
    }
    return 0;
}

std::int32_t message_status() {
    return status.load();
}

} // namespace
} // namespace dialogs

int runtime_common_dialog_initialized() {
    return dialogs::initialized.load();
}

std::uint64_t dialog_resolve(const char* identity) {
    if (identity == nullptr) {
        return 0;
    }
    // Asked first, so the save dialog wins any name both would serve.
    if (const std::uint64_t address = save_dialog_resolve(identity)) {
        return address;
    }
    using namespace dialogs;
    static const Served common[] = {
        SERVED_FUNCTION("sceCommonDialogInitialize", common_initialize),
    };
    static const Served message[] = {
        SERVED_FUNCTION("sceMsgDialogInitialize", message_initialize),
        SERVED_FUNCTION("sceMsgDialogOpen", message_open),
        SERVED_FUNCTION("sceMsgDialogUpdateStatus", message_status),
    };
    if (const std::uint64_t address = served_in_library(identity, "#libSceCommonDialog#1#libSceCommonDialog#257", common)) {
        return address;
    }
    return served_in_library(identity, "#libSceMsgDialog#1#libSceMsgDialog#257", message);
}
