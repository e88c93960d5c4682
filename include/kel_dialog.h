#pragma once
/* The save-data dialog request and answer passed between kel-probe and libkel-gpu's overlay.
   Both deliverables are built separately, so the layout is fixed; the callee copies and keeps no
   pointer into either record. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum KelDialogMode {
    KelDialogList = 1,
    KelDialogUserMessage = 2,
    KelDialogSystemMessage = 3,
    KelDialogErrorCode = 4,
    KelDialogProgress = 5,
};

enum KelDialogType {
    KelDialogSave = 1,
    KelDialogLoad = 2,
    KelDialogDelete = 3,
};

enum KelDialogButtons {
    KelDialogOk = 0,
    KelDialogYesNo = 1,
    KelDialogNone = 2,
};

typedef struct KelDialogItem {
    char dir[32]; /* save folder name; empty for the new-save row */
    char title[128];
    char subtitle[128];
    char detail[256];
    int64_t mtime;
    char icon_path[520];        /* PNG on disk, used when icon_png is null */
    const uint8_t* icon_png;    /* PNG bytes in memory */
    uint32_t icon_png_size;
    uint32_t reserved;
} KelDialogItem;

typedef struct KelDialog {
    uint32_t mode;    /* KelDialogMode */
    uint32_t type;    /* KelDialogType */
    uint32_t buttons; /* KelDialogButtons */
    uint32_t count;
    uint32_t focus;
    uint32_t default_no;
    char text[1024];
    KelDialogItem items[64];
} KelDialog;

typedef struct KelDialogResult {
    int32_t canceled;
    int32_t index; /* chosen item, negative for none */
    int32_t button;
    int32_t reserved;
} KelDialogResult;

#ifdef __cplusplus
} /* extern "C" */
static_assert(sizeof(KelDialogItem) == 1088, "KelDialogItem layout is shared by two deliverables");
static_assert(sizeof(KelDialog) == 24 + 1024 + 64 * 1088, "KelDialog layout is shared by two deliverables");
static_assert(sizeof(KelDialogResult) == 16, "KelDialogResult layout is shared by two deliverables");
#endif
