// A stand-in GPU library whose overlay answers save-data dialogs as a person would: it prints every
// request it is given and, on the third poll after an open, gives the next answer of the list in
// KEL_FAKE_DIALOG_ANSWERS ("canceled index button" triples separated by ';').
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kel_dialog.h"
#include "kel_gpu.h"

namespace {
// Set by open and cleared by close or by the poll that hands over an answer; while it is 0, a poll
// returns -1.
int shown;
// Restarted at every open, so each dialog goes through its own two unanswered polls.
int polls;
// Counts answers over the whole process. Neither open nor close resets it, so a dialog closed
// before its answer uses up no entry of the list.
int answered;
} // namespace

extern "C" {

__attribute__((visibility("default"))) int kel_gpu_initialize(const KelGpuCallbacks*) {
    return 0;
}

__attribute__((visibility("default"))) uint64_t kel_gpu_resolve(const char*) {
    return 0;
}

__attribute__((visibility("default"))) int kel_gpu_fault(void*, uint64_t) {
    return 0;
}

__attribute__((visibility("default"))) void kel_gpu_map(uint64_t, uint64_t, uint8_t*) {}

__attribute__((visibility("default"))) int kel_gpu_dialog_open(const KelDialog* d) {
    std::printf("FAKE_DIALOG open mode=%u type=%u buttons=%u count=%u focus=%u text=%s\n", d->mode, d->type,
                d->buttons, d->count, d->focus, d->text);
    for (uint32_t i = 0; i < d->count; ++i) {
        const KelDialogItem& item = d->items[i];
        const char* icon = std::strrchr(item.icon_path, '/');
        // The icon bytes are printed as text with their size as the precision, so they need no
        // terminator, but a zero byte among them ends the output early.
        std::printf("FAKE_DIALOG item %u dir=%.32s title=%s subtitle=%s icon=%s png=%.*s\n", i, item.dir, item.title,
                    item.subtitle, icon != nullptr ? icon + 1 : "", int(item.icon_png_size),
                    item.icon_png != nullptr ? reinterpret_cast<const char*>(item.icon_png) : "");
    }
    shown = 1;
    polls = 0;
    return 0;
}

__attribute__((visibility("default"))) int kel_gpu_dialog_poll(KelDialogResult* result) {
    if (!shown) {
        return -1;
    }
    if (++polls < 3) {
        return 0;
    }
    const char* answers = std::getenv("KEL_FAKE_DIALOG_ANSWERS");
    // Walks past one ';' per answer already given: with "0 2 1;1 0 0" and answered at 1, it stops
    // at "1 0 0". When the list runs out, the pointer turns null and ends the loop.
    for (int skip = 0; answers != nullptr && skip < answered; ++skip) {
        answers = std::strchr(answers, ';');
        answers = answers != nullptr ? answers + 1 : nullptr;
    }
    // The answer when no entry is left: canceled, with index -1. Fields that sscanf cannot read
    // from a short entry keep these values too.
    KelDialogResult answer{1, -1, 0, 0};
    if (answers != nullptr) {
        std::sscanf(answers, "%d %d %d", &answer.canceled, &answer.index, &answer.button);
    }
    ++answered;
    shown = 0;
    if (result != nullptr) {
        *result = answer;
    }
    return 1;
}

__attribute__((visibility("default"))) void kel_gpu_dialog_close() {
    std::printf("FAKE_DIALOG close\n");
    shown = 0;
}

__attribute__((visibility("default"))) int kel_gpu_dialog_active() {
    return shown;
}
}
