// The save-data dialog: each request becomes a KelDialog record that the GPU library's overlay draws;
// the game's own status and result calls fetch the overlay's answer. Without an overlay every dialog
// answers at once as cancelled by the user.
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu.h"
#include "host_lock.h"
#include "kel_dialog.h"
#include "memory.h"
#include "services/guest_pointer.h"
#include "resolve.h"
#include "services/identity.h"
#include "services/dialogs.h"
#include "services/files.h"
#include "services/save_data.h"

namespace save_dialog {
namespace {

constexpr std::int32_t NOT_INITIALIZED = std::int32_t(0x80B80001);
constexpr std::int32_t NOT_RUNNING = std::int32_t(0x80B80003);
constexpr std::int32_t BUSY = std::int32_t(0x80B80004);
constexpr std::int32_t NOT_FINISHED = std::int32_t(0x80B80005);
constexpr std::int32_t BAD_STATUS = std::int32_t(0x80B80006);
constexpr std::int32_t OUT_OF_MEMORY = std::int32_t(0x80B80009);
constexpr std::int32_t BAD_SIZE = std::int32_t(0x80B8000A);
constexpr std::int32_t NULL_ARGUMENT = std::int32_t(0x80B8000D);

// The status moves none -> initialized -> running -> finished, and terminate returns it to none
// from any later state. A finished dialog can be opened again without another initialize.
enum : std::int32_t { STATUS_NONE = 0, STATUS_INITIALIZED = 1, STATUS_RUNNING = 2, STATUS_FINISHED = 3 };
enum : std::uint32_t { MODE_LIST = 1, MODE_USER = 2, MODE_SYSTEM = 3, MODE_ERROR = 4, MODE_PROGRESS = 5 };
enum : std::uint32_t { TYPE_SAVE = 1, TYPE_LOAD = 2, TYPE_DELETE = 3 };

// `check` refuses 128 or more names, so at most 127 saves plus the one "new" row fill this array.
constexpr int MAX_ROWS = 128;
// A job may hold more rows than are handed to the overlay: of 100 rows, the first 64 are sent.
constexpr int OVERLAY_ITEMS = 64;

using save_data::DIR_NAME_BYTES;
using save_data::Param;

struct SdDir {
    char name[DIR_NAME_BYTES];
};

// The request structs here are read straight from the game's memory, so field order, padding and
// the asserted sizes must not change.
struct SdNew {
    const char* title;
    const std::uint8_t* icon;
    std::uint64_t size;
    char reserved[32];
};
static_assert(sizeof(SdNew) == 56);

struct SdItems {
    std::int32_t user;
    std::uint32_t pad;
    const void* title;
    const SdDir* dirs;
    std::uint32_t count;
    std::uint32_t pad2;
    const SdNew* new_item;
    std::uint32_t focus;
    std::uint32_t pad3;
    const SdDir* focus_dir;
    std::uint32_t style;
    char reserved[32];
};
static_assert(sizeof(SdItems) == 96);

// `buttons` 1 asks yes or no and 2 shows no buttons; other values give a single OK.
struct SdUser {
    std::uint32_t buttons;
    std::uint32_t type;
    const char* text;
    char reserved[32];
};
static_assert(sizeof(SdUser) == 48);

struct SdSystem {
    std::uint32_t type;
    std::uint32_t pad;
    std::uint64_t value;
    char reserved[32];
};
static_assert(sizeof(SdSystem) == 48);

// The game's request. The first three fields take 8 + 36 + 4 = 48 bytes, which is the value
// `check` demands in `base_size`; `size` must be the whole 152.
struct SdParams {
    std::uint64_t base_size;
    char base_reserved[36];
    std::uint32_t magic;
    std::int32_t size;
    std::uint32_t mode;
    std::uint32_t type;
    std::uint32_t pad;
    const void* animation;
    const SdItems* items;
    const SdUser* user;
    const SdSystem* system;
    const std::uint32_t* error;
    const void* progress;
    void* data;
    const void* option;
    char reserved[24];
};
static_assert(sizeof(SdParams) == 152);

// Filled by `get_result`. The game supplies `dir` and `meta` as optional output buffers, and a
// null one is skipped.
struct SdResult {
    std::uint32_t mode;
    std::uint32_t result;
    std::uint32_t button;
    std::uint32_t pad;
    SdDir* dir;
    Param* meta;
    void* data;
    char reserved[32];
};
static_assert(sizeof(SdResult) == 72);

// One entry of the list. For the "new" row `dir` and `meta` stay zero, so picking it reports an
// empty folder name.
struct Row {
    SdDir dir;
    Param meta;
    int is_new;
};

// State of one dialog from open to terminate or the next open. It comes from calloc and goes to
// free, so its members must stay plain data for which all zero bits are a valid start. The rows
// alone take about 171 KB, too much to put casually on a stack.
struct Job {
    std::uint32_t mode;
    std::uint32_t type;
    std::uint32_t result;
    std::uint32_t button;
    // The game's own pointer, handed back unchanged in the result and not dereferenced here.
    void* data;
    char text[2048];
    int count;
    int focus;
    int yesno;
    int passive;
    // The result reported when the overlay answers without cancelling; a cancel reports 1
    // regardless. It is nonzero only for some system messages.
    std::uint32_t cancel_result;
    // Set once the overlay has accepted the job; only then is it polled or closed.
    int ui;
    std::int32_t user;
    Row rows[MAX_ROWS];
    SdDir selected;
    Param meta;
    char new_title[128];
    // Points into the game's memory; the image bytes are not copied into the job.
    const std::uint8_t* new_icon;
    std::uint32_t new_icon_size;
};

// Atomic because `save_dialog_blocking`, `initialize` and the first test in `open_dialog` use it
// without `job_lock`.
std::atomic<std::int32_t> sd_status{STATUS_NONE};
// Guards `job`: the game may open, poll and terminate from different threads.
HostLock job_lock;
// Null before the first open, after terminate and after a refused request. It outlives the finish
// so that the result can be fetched, even repeatedly.
Job* job;

// "<save root>/<user>/GAME00001/<name><suffix>"; false when it does not fit.
bool save_path(char* out, std::size_t size, std::int32_t user, const char* name, const char* suffix) {
    // snprintf returns the length the full text needs without its terminator, so a length equal to
    // `size` already means it was cut.
    const int length = std::snprintf(out, size, "%s/%d/GAME00001/%s%s", runtime_save_root(), user, name, suffix);
    return length >= 0 && std::size_t(length) < size;
}

// Adds a row for an existing save; names that are no save folder are skipped silently.
void add_row(Job* j, const SdDir& dir) {
    // The name check also proves the 32 bytes hold a terminator, which `save_path` needs to print
    // the name as a string.
    if (j->count >= MAX_ROWS || !save_data::valid_dir_name(dir.name)) {
        return;
    }
    char folder[1200];
    char param[1300];
    if (!save_path(folder, sizeof(folder), j->user, dir.name, "") ||
        !save_path(param, sizeof(param), j->user, dir.name, ".sce_sys/param.bin")) {
        return;
    }
    struct stat info {};
    if (::stat(folder, &info) != 0 || !S_ISDIR(info.st_mode)) {
        return;
    }
    // The slot is taken only after the checks pass, so skipped names leave no gap and a row's
    // index can differ from its place in the game's list.
    Row& row = j->rows[j->count++];
    row = Row{};
    std::memcpy(row.dir.name, dir.name, sizeof(row.dir.name));
    // The record as stored: its own mtime, not the file's.
    if (FILE* file = std::fopen(param, "rb")) {
        // A missing or short file is accepted: the bytes not read stay zero from the reset above,
        // and `show` then uses the folder name if the title is empty.
        const std::size_t got = std::fread(&row.meta, 1, sizeof(row.meta), file);
        (void)got;
        std::fclose(file);
    }
}

// The rows of a list request; false when one of its pointers is not the game's memory.
bool fill_rows(Job* j, const SdItems& items) {
    // Only a list for saving offers a "new" row, and it goes in first, ahead of the existing
    // saves.
    if (items.new_item != nullptr && j->mode == MODE_LIST && j->type == TYPE_SAVE) {
        if (!guest_readable(items.new_item)) {
            return false;
        }
        // Copied once so that the checks and the uses below work on the same values.
        const SdNew item = *items.new_item;
        if (item.title != nullptr) {
            if (memory_guest_string(item.title, j->new_title, sizeof(j->new_title)) < 0) {
                return false;
            }
        } else {
            std::snprintf(j->new_title, sizeof(j->new_title), "New Saved Data");
        }
        // With an icon present, the limit makes the narrowing to 32 bits below lossless; a null
        // icon is accepted.
        if (item.icon != nullptr && (item.size > UINT32_MAX || !guest_readable(item.icon, item.size))) {
            return false;
        }
        j->new_icon = item.icon;
        j->new_icon_size = std::uint32_t(item.size);
        j->rows[0] = Row{};
        j->rows[0].is_new = 1;
        j->count = 1;
    }
    // `check` has already verified that `count` entries of `dirs` are readable; with a count of
    // zero the pointer is not touched.
    for (std::uint32_t i = 0; i < items.count; ++i) {
        add_row(j, items.dirs[i]);
    }
    // Values 1 and 3 focus the last row: a "new" row and two saves give index 2. Value 6 looks for
    // the row with the given name. Otherwise, or without a match, the focus stays at 0.
    if (items.focus == 1 || items.focus == 3) {
        j->focus = j->count > 0 ? j->count - 1 : 0;
    } else if (items.focus == 6 && guest_readable(items.focus_dir)) {
        for (int i = 0; i < j->count; ++i) {
            if (std::memcmp(j->rows[i].dir.name, items.focus_dir->name, DIR_NAME_BYTES) == 0) {
                j->focus = i;
                break;
            }
        }
    }
    return true;
}

const char* verb(std::uint32_t type) {
    return type == TYPE_SAVE ? "save" : type == TYPE_LOAD ? "load" : "delete";
}

// Sets the message, buttons and result for a numbered system message. The kind also decides what
// an OK means to the game, through `cancel_result`.
void system_text(Job* j, const SdSystem& system) {
    const std::uint32_t kind = system.type;
    j->yesno = kind == 2 || kind == 3;
    j->passive = kind == 5;
    // For kind 1, pressing OK and cancelling both report 1. For the yes/no kinds 2 and 3 an answer
    // reports 0, with the button telling which, and only a cancel reports 1.
    j->cancel_result = kind == 1 || kind == 4 || kind == 6 || kind == 7 || kind == 8 ? 1 : 0;
    switch (kind) {
    case 1:
        std::snprintf(j->text, sizeof(j->text), "There is no saved data.");
        break;
    case 2:
        if (j->type == TYPE_SAVE) {
            std::snprintf(j->text, sizeof(j->text), "Do you want to save?");
        } else {
            std::snprintf(j->text, sizeof(j->text), "Do you want to %s this saved data?", verb(j->type));
        }
        break;
    case 3:
        std::snprintf(j->text, sizeof(j->text), "Do you want to overwrite this saved data?");
        break;
    case 5:
        std::snprintf(j->text, sizeof(j->text), "%s",
                      j->type == TYPE_SAVE ? "Saving..." : j->type == TYPE_LOAD ? "Loading..." : "Deleting...");
        break;
    case 6:
        std::snprintf(j->text, sizeof(j->text), "This saved data is corrupted.");
        break;
    case 7:
        std::snprintf(j->text, sizeof(j->text), "Completed.");
        break;
    // Kinds 4 and 8 land here along with unlisted ones; those two report 1 on OK, while an
    // unlisted kind reports 0.
    default:
        std::snprintf(j->text, sizeof(j->text), "There is a problem with the saved data.");
        break;
    }
    std::fprintf(stderr, "SAVE_DIALOG system_type=%u value=%llu\n", kind, static_cast<unsigned long long>(system.value));
}

// Hands the job to the overlay; true when it shows it.
bool show(Job* j) {
    if (!gpu_dialog_available()) {
        return false;
    }
    // Zeroed so that fields not set below read as empty. The record is freed as soon as
    // `gpu_dialog_open` returns.
    auto* request = static_cast<KelDialog*>(std::calloc(1, sizeof(KelDialog)));
    if (request == nullptr) {
        return false;
    }
    request->mode = j->mode;
    request->type = j->type;
    // Having no buttons wins over yes/no, and OK is what remains.
    request->buttons = j->mode == MODE_PROGRESS || j->passive ? KelDialogNone : j->yesno ? KelDialogYesNo : KelDialogOk;
    request->focus = std::uint32_t(j->focus);
    // The job can hold 2047 characters; the overlay gets at most 1023 of them.
    std::snprintf(request->text, sizeof(request->text), "%.1023s", j->text);
    const int count = j->count < OVERLAY_ITEMS ? j->count : OVERLAY_ITEMS;
    for (int i = 0; i < count; ++i) {
        const Row& row = j->rows[i];
        KelDialogItem& item = request->items[i];
        if (row.is_new) {
            std::snprintf(item.title, sizeof(item.title), "%s", j->new_title);
            item.icon_png = j->new_icon;
            item.icon_png_size = j->new_icon_size;
            continue;
        }
        std::memcpy(item.dir, row.dir.name, sizeof(item.dir));
        // The precision also bounds the read: these fields come raw from a file and may lack a
        // terminator within their 128 bytes.
        std::snprintf(item.title, sizeof(item.title), "%.127s", row.meta.title[0] != '\0' ? row.meta.title : row.dir.name);
        std::snprintf(item.subtitle, sizeof(item.subtitle), "%.127s", row.meta.subtitle);
        std::snprintf(item.detail, sizeof(item.detail), "%.255s", row.meta.detail);
        item.mtime = row.meta.mtime;
        // Only the path is formed; whether the icon exists is not checked here.
        save_path(item.icon_path, sizeof(item.icon_path), j->user, row.dir.name, ".sce_sys/icon0.png");
    }
    request->count = std::uint32_t(count);
    const bool shown = gpu_dialog_open(request) == 0;
    std::free(request);
    return shown;
}

// Takes the overlay's answer when it has one; the caller holds `job_lock`.
void poll_ui() {
    // Polling applies only to a job the overlay accepted and that has not finished, so an answer
    // is taken once and later calls change nothing.
    if (job == nullptr || !job->ui || sd_status.load() != STATUS_RUNNING) {
        return;
    }
    KelDialogResult answer{};
    if (gpu_dialog_poll(&answer) != 1) {
        return;
    }
    // A list reports its choice through the selected folder, so the button is always 0. After a
    // cancel the selection stays zeroed.
    if (job->mode == MODE_LIST) {
        job->button = 0;
        if (answer.canceled) {
            job->result = 1;
        } else {
            job->result = job->cancel_result;
            // `show` sends rows in order from the first, so the overlay's index is also the index
            // into `rows`; one out of range selects nothing.
            if (answer.index >= 0 && answer.index < job->count) {
                job->selected = job->rows[answer.index].dir;
                job->meta = job->rows[answer.index].meta;
            }
        }
    } else if (answer.canceled) {
        job->result = 1;
        job->button = 0;
    } else {
        job->result = job->cancel_result;
        // Button 2 is passed on as it is, and every other value becomes 1.
        job->button = answer.button == 2 ? 2 : 1;
    }
    std::fprintf(stderr, "SAVE_DIALOG finished mode=%u result=%u button=%u directory=%.32s\n", job->mode, job->result,
                 job->button, job->selected.name);
    // Stored last, after the result fields are filled, because finished is what lets `get_result`
    // hand them out.
    sd_status.store(STATUS_FINISHED);
}

// Checks a request and fills a fresh job from it; 0 or the code to answer.
std::int32_t prepare(const SdParams* params, Job* j) {
    // Relies on `check` having passed: the mode's own record is dereferenced below without another
    // test. The job must arrive zeroed, since unset fields keep their defaults.
    j->mode = params->mode;
    j->type = params->type;
    j->data = params->data;
    j->result = 1;
    if (params->items != nullptr) {
        const SdItems items = *params->items;
        j->user = items.user;
        if (!fill_rows(j, items)) {
            return NULL_ARGUMENT;
        }
    }
    // Outside a list the user picks no row, so the first save found is what the message concerns,
    // and it is returned whatever the answer.
    if (j->mode != MODE_LIST && j->count > 0) {
        j->selected = j->rows[0].dir;
        j->meta = j->rows[0].meta;
    }
    switch (j->mode) {
    case MODE_LIST:
        std::snprintf(j->text, sizeof(j->text), "%s",
                      j->type == TYPE_SAVE ? "Save" : j->type == TYPE_LOAD ? "Load" : "Delete");
        break;
    case MODE_USER: {
        const SdUser user = *params->user;
        // Room for 2000 characters and the terminator; a null text gives an empty message.
        char text[2001] = {};
        if (user.text != nullptr && memory_guest_string(user.text, text, sizeof(text)) < 0) {
            return NULL_ARGUMENT;
        }
        std::snprintf(j->text, sizeof(j->text), "%.2000s", text);
        j->yesno = user.buttons == 1;
        j->passive = user.buttons == 2;
        break;
    }
    case MODE_SYSTEM:
        system_text(j, *params->system);
        break;
    case MODE_ERROR:
        std::snprintf(j->text, sizeof(j->text), "An error occurred with the saved data. (0x%08X)", *params->error);
        break;
    // Only the progress mode reaches this, since `check` limits modes to 1 through 5.
    default:
        std::snprintf(j->text, sizeof(j->text), "Please wait...");
        j->passive = 1;
        break;
    }
    return 0;
}

// The request's own checks, before any state changes; 0 or the code to answer.
std::int32_t check(const SdParams* params) {
    if (!guest_readable(params)) {
        return NULL_ARGUMENT;
    }
    if (params->base_size != 48 || params->size != std::int32_t(sizeof(SdParams)) || params->mode < MODE_LIST ||
        params->mode > MODE_PROGRESS || params->type < TYPE_SAVE || params->type > TYPE_DELETE) {
        return BAD_SIZE;
    }
    const std::uint32_t mode = params->mode;
    // Each of these modes needs its own record; the others may be null.
    if ((mode == MODE_LIST && !guest_readable(params->items)) || (mode == MODE_USER && !guest_readable(params->user)) ||
        (mode == MODE_SYSTEM && !guest_readable(params->system)) || (mode == MODE_ERROR && !guest_readable(params->error))) {
        return NULL_ARGUMENT;
    }
    // Items are optional outside a list, but when given they must be valid, because `prepare`
    // reads them in every mode.
    if (params->items != nullptr) {
        if (!guest_readable(params->items)) {
            return NULL_ARGUMENT;
        }
        const SdItems& items = *params->items;
        // A count of 127 is the highest allowed, leaving one of the 128 rows for a "new" entry.
        if (items.user < 0 || items.count >= MAX_ROWS || (items.count > 0 && !guest_readable(items.dirs, items.count))) {
            return BAD_SIZE;
        }
    }
    return 0;
}

// Needs the common dialog initialized first. The exchange succeeds only from none, so a second
// call before terminate answers BUSY, even after the dialog has finished.
std::int32_t initialize() {
    if (!runtime_common_dialog_initialized()) {
        return NOT_INITIALIZED;
    }
    std::int32_t expected = STATUS_NONE;
    return sd_status.compare_exchange_strong(expected, STATUS_INITIALIZED) ? 0 : BUSY;
}

// Validates, replaces the previous job and shows the new one. A request refused by `check` leaves
// the old job and its result in place; one refused by `prepare` has already discarded them.
std::int32_t open_dialog(const SdParams* params) {
    const std::int32_t current = sd_status.load();
    if (current != STATUS_INITIALIZED && current != STATUS_FINISHED) {
        return BAD_STATUS;
    }
    if (const std::int32_t error = check(params)) {
        return error;
    }
    host_lock(&job_lock);
    // The overlay's previous dialog is closed before the job behind it is freed.
    if (job != nullptr && job->ui) {
        gpu_dialog_close();
    }
    std::free(job);
    job = static_cast<Job*>(std::calloc(1, sizeof(Job)));
    if (job == nullptr) {
        host_unlock(&job_lock);
        return OUT_OF_MEMORY;
    }
    // The status is not changed on this path, so it can still say finished while `job` is null;
    // `get_result` tests for that.
    if (const std::int32_t error = prepare(params, job)) {
        std::free(job);
        job = nullptr;
        host_unlock(&job_lock);
        return error;
    }
    std::fprintf(stderr, "SAVE_DIALOG open mode=%u type=%u rows=%d text=%.200s\n", job->mode, job->type, job->count,
                 job->text);
    // `ui` and the status change under the lock, so a poll from another thread cannot see one
    // without the other.
    if (show(job)) {
        job->ui = 1;
        sd_status.store(STATUS_RUNNING);
    } else {
        // The dialog goes straight to finished without ever running, so a game waiting on the
        // status is not left hanging.
        std::fprintf(stderr, "SAVE_DIALOG overlay unavailable, answering cancel\n");
        job->result = 1;
        sd_status.store(STATUS_FINISHED);
    }
    host_unlock(&job_lock);
    return 0;
}

// The game's polling drives the dialog: the overlay's answer is collected here or in `get_result`,
// not in the background.
std::int32_t status() {
    host_lock(&job_lock);
    poll_ui();
    host_unlock(&job_lock);
    return sd_status.load();
}

// Polls first, so it can succeed without a preceding status call. Reading does not consume the
// result. The output pointers are all checked before the first write, so a refusal writes nothing.
std::int32_t get_result(SdResult* result) {
    host_lock(&job_lock);
    poll_ui();
    std::int32_t answer = 0;
    if (sd_status.load() != STATUS_FINISHED || job == nullptr) {
        answer = NOT_FINISHED;
    } else if (!guest_writable(result) || (result->dir != nullptr && !guest_writable(result->dir)) ||
               (result->meta != nullptr && !guest_writable(result->meta))) {
        answer = NULL_ARGUMENT;
    } else {
        result->mode = job->mode;
        result->result = job->result;
        result->button = job->button;
        result->data = job->data;
        if (result->dir != nullptr) {
            *result->dir = job->selected;
        }
        if (result->meta != nullptr) {
            *result->meta = job->meta;
        }
    }
    host_unlock(&job_lock);
    return answer;
}

// Ends the dialog from any state but none, dropping a running one without an answer. Another
// initialize is needed before the next open.
std::int32_t terminate() {
    host_lock(&job_lock);
    if (sd_status.load() == STATUS_NONE) {
        host_unlock(&job_lock);
        return NOT_RUNNING;
    }
    if (job != nullptr && job->ui) {
        gpu_dialog_close();
    }
    std::free(job);
    job = nullptr;
    sd_status.store(STATUS_NONE);
    host_unlock(&job_lock);
    return 0;
}

} // namespace
} // namespace save_dialog

// Reads the status without the lock and without polling, so it stays 1 until the game's own call
// collects the overlay's answer.
int save_dialog_blocking() {
    return save_dialog::sd_status.load() == save_dialog::STATUS_RUNNING ? 1 : 0;
}

// Looks an import up among the dialog's entry points; a newly served function needs its own row in
// the table.
std::uint64_t save_dialog_resolve(const char* identity) {
    using namespace save_dialog;
    static const Served served[] = {
        SERVED_FUNCTION("sceSaveDataDialogInitialize", initialize),
        SERVED_FUNCTION("sceSaveDataDialogOpen", open_dialog),
        SERVED_FUNCTION("sceSaveDataDialogUpdateStatus", status),
        SERVED_FUNCTION("sceSaveDataDialogGetResult", get_result),
        SERVED_FUNCTION("sceSaveDataDialogTerminate", terminate),
    };
    return served_in_library(identity, "#libSceSaveDataDialog#1#libSceSaveDataDialog#257", served);
}
