#pragma once
/* The records kel-probe's pad service and the GPU library's pad panel exchange, and the panel's entry
   points. Both deliverables are built separately, so the layouts are fixed. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The pad as the runtime read it, for the panel to draw. */
typedef struct PadLive {
    int connected;     /* 1 when a host gamepad was read at this read */
    uint32_t sources;  /* bit i while gamepad source i is pressed */
    uint8_t lx, ly, rx, ry; /* stick bytes after the dead zones, before keyboard and mouse */
    uint8_t lt, rt;    /* analog trigger values */
    int contacts[2];   /* 1 for each touch contact down in the read's final state */
    uint16_t xy[2][2]; /* x (0..1919), y (0..941) of each contact */
    int click;         /* 1 while the touchpad button is pressed */
} PadLive;

/* What the player did on the panel since the last read. */
typedef struct PadPanel {
    int touch;
    int two; /* a second finger, mirrored at (1 - x, y) */
    int click;
    float x, y; /* finger position, 0..1 */
    int left, right, both, centre;
    int options;
    int swipe;    /* -1 none, else 0 up, 1 down, 2 left, 3 right */
    int mode;     /* -1 none, else a requested mouse mode 0..3 */
    int recentre;
    float sensitivity;
    int hints;    /* -1 none, else 0 auto, 1 always, 2 off */
} PadPanel;

typedef void (*KelGpuPadPanelToggle)(void);
typedef void (*KelGpuPadPanelRead)(PadPanel* panel);
typedef void (*KelGpuPadPanelMode)(int mode);
typedef int (*KelGpuPadPanelCovers)(void);
typedef void (*KelGpuPadPanelReport)(const PadLive* live);

#ifdef __cplusplus
} /* extern "C" */
static_assert(sizeof(PadLive) == 36 && __builtin_offsetof(PadLive, lt) == 12 &&
                  __builtin_offsetof(PadLive, contacts) == 16 && __builtin_offsetof(PadLive, xy) == 24 &&
                  __builtin_offsetof(PadLive, click) == 32,
              "PadLive layout is shared by two deliverables");
static_assert(sizeof(PadPanel) == 60 && __builtin_offsetof(PadPanel, x) == 12 &&
                  __builtin_offsetof(PadPanel, swipe) == 40 && __builtin_offsetof(PadPanel, sensitivity) == 52 &&
                  __builtin_offsetof(PadPanel, hints) == 56,
              "PadPanel layout is shared by two deliverables");
#endif
