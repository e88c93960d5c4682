/* Sample guest program (version 2): draws a full-screen triangle with the GNM driver's shader
   builders into two 1280 x 720 display buffers in turn and flips each picture it drew, about three
   seconds of frames, then returns. Red and green run across and down the screen; blue pulses with
   the frame, handed to the vertex shader as user data. A step that fails faults at an address that
   names the line (the run then ends with exit code 21). The shaders are prepended to this file at
   build time as sample_vs and sample_ps. */
__attribute__((used)) unsigned char guest_procparam[64] = {64};

typedef struct {
    unsigned long ident;
    short filter;
    unsigned short flags;
    unsigned int fflags;
    unsigned long data;
    void* udata;
} Event;

extern int sceKernelCreateEqueue(long* eq, const char* name);
extern int sceKernelWaitEqueue(long eq, Event* ev, int num, int* out, unsigned int* timeout);
extern int sceGnmAddEqEvent(long eq, unsigned long id, void* udata);
extern int sceGnmSubmitCommandBuffers(unsigned int count, void** dcbs, unsigned int* sizes, void** ccbs,
                                      unsigned int* ccb_sizes);
extern int sceGnmSubmitDone(void);
extern int sceGnmSetVsShader(unsigned int* cmd, unsigned int size, const unsigned int* regs, unsigned int modifier);
extern int sceGnmSetPsShader(unsigned int* cmd, unsigned int size, const unsigned int* regs);
extern int sceGnmDrawIndexAuto(unsigned int* cmd, unsigned int size, unsigned int count, unsigned int flags);
extern int sceVideoOutOpen(int user, int bus, int index, const void* param);
extern void sceVideoOutSetBufferAttribute(void* attr, unsigned int format, unsigned int tiling, unsigned int aspect,
                                          unsigned int width, unsigned int height, unsigned int pitch);
extern int sceVideoOutRegisterBuffers(int handle, int start, void* const* addresses, int num, const void* attr);
extern int sceVideoOutAddFlipEvent(long eq, int handle, void* udata);
extern int sceVideoOutSubmitFlip(int handle, int index, int mode, long arg);

#define CHECK(c) do { if (!(c)) *(volatile int*)(unsigned long)(__LINE__ * 16) = 1; } while (0)
#define W 1280
#define H 720
#define FRAMES 180

static unsigned int screens[2][W * H] __attribute__((aligned(65536)));
static unsigned int dcb[1024] __attribute__((aligned(4096)));
static volatile unsigned int fence __attribute__((aligned(4096)));
static unsigned int n;

static void set_regs(unsigned int opcode, unsigned int reg, const unsigned int* values, unsigned int count) {
    dcb[n++] = 0xC0000000u | (opcode << 8) | (count << 16);
    dcb[n++] = reg;
    for (unsigned int i = 0; i < count; ++i) dcb[n++] = values[i];
}
#define CONTEXT(reg, ...) do { const unsigned int v[] = {__VA_ARGS__}; \
    set_regs(0x69, (reg) - 0xA000, v, sizeof(v) / 4); } while (0)
#define SH(reg, ...) do { const unsigned int v[] = {__VA_ARGS__}; \
    set_regs(0x76, (reg) - 0x2C00, v, sizeof(v) / 4); } while (0)
#define UCONFIG(reg, ...) do { const unsigned int v[] = {__VA_ARGS__}; \
    set_regs(0x79, (reg) - 0xC000, v, sizeof(v) / 4); } while (0)
static unsigned int f32(float f) { unsigned int u; __builtin_memcpy(&u, &f, 4); return u; }

/* One frame into screen `index`: the target, the viewport, the shaders with the phase as the
   vertex shader's user data, the draw, then the frame number to the fence at the end of the pipe
   with an interrupt. */
static void draw(long gpu_eq, unsigned int index, unsigned int frame) {
    n = 0;
    const unsigned long rt = (unsigned long)screens[index];
    CONTEXT(0xA318, (unsigned int)(rt >> 8), W / 8 - 1, W * H / 64 - 1, 0, 10u << 2, 8u);
    CONTEXT(0xA08E, 0xFu);
    CONTEXT(0xA202, 0x00CC0010u);
    CONTEXT(0xA10F, f32(W / 2.0f), f32(W / 2.0f), f32(H / 2.0f), f32(H / 2.0f), f32(1.0f), f32(0.0f));
    CONTEXT(0xA206, 0x3Fu);
    CONTEXT(0xA00C, 0u, 0x40004000u);
    CONTEXT(0xA081, 0u, 0x40004000u);
    CONTEXT(0xA090, 0u, 0x40004000u);
    CONTEXT(0xA094, 0u, 0x40004000u);
    UCONFIG(0xC242, 4u);
    /* A triangle wave over 60 frames. */
    const unsigned int step = frame % 60;
    SH(0x2C4C, f32((step < 30 ? step : 60 - step) / 30.0f));
    const unsigned int vs_regs[7] = {(unsigned int)((unsigned long)sample_vs >> 8), 0, 0, 1u << 1, 0, 0, 0};
    const unsigned int ps_regs[12] = {(unsigned int)((unsigned long)sample_ps >> 8), 0, 0, 0, 0, 9, 2, 2, 1, 0, 0, 0xF};
    CHECK(sceGnmSetVsShader(dcb + n, 29, vs_regs, 0) == 0);
    n += 29;
    CHECK(sceGnmSetPsShader(dcb + n, 40, ps_regs) == 0);
    n += 40;
    CHECK(sceGnmDrawIndexAuto(dcb + n, 7, 3, 0) == 0);
    n += 7;
    const unsigned long a = (unsigned long)&fence;
    dcb[n++] = 0xC0044700u; /* EVENT_WRITE_EOP */
    dcb[n++] = 0x528;
    dcb[n++] = (unsigned int)a;
    dcb[n++] = ((unsigned int)(a >> 32) & 0xFFFF) | 0x22000000u;
    dcb[n++] = frame;
    dcb[n++] = 0;
    void* dcbs[1] = {dcb};
    unsigned int sizes[1] = {n * 4};
    CHECK(sceGnmSubmitCommandBuffers(1, dcbs, sizes, 0, 0) == 0);
    Event ev;
    int out = 0;
    unsigned int timeout = 60000000;
    CHECK(sceKernelWaitEqueue(gpu_eq, &ev, 1, &out, &timeout) == 0 && out == 1);
    CHECK(fence == frame);
    CHECK(sceGnmSubmitDone() == 0);
}

int guest_main(void* params, void* exit_function) {
    (void)params;
    (void)exit_function;
    long gpu_eq = 0, flip_eq = 0;
    CHECK(sceKernelCreateEqueue(&gpu_eq, "sample draw") == 0);
    CHECK(sceKernelCreateEqueue(&flip_eq, "sample flip") == 0);
    CHECK(sceGnmAddEqEvent(gpu_eq, 64, 0) == 0);
    const int handle = sceVideoOutOpen(255, 0, 0, 0);
    CHECK(handle > 0);
    unsigned char attr[40];
    /* R, G, B, A in memory, as the colour target writes them; linear rows of W pixels. */
    sceVideoOutSetBufferAttribute(attr, 0x80002200u, 1, 0, W, H, W);
    void* addresses[2] = {screens[0], screens[1]};
    CHECK(sceVideoOutRegisterBuffers(handle, 0, addresses, 2, attr) == 0);
    CHECK(sceVideoOutAddFlipEvent(flip_eq, handle, 0) == 0);
    for (unsigned int frame = 1; frame <= FRAMES; ++frame) {
        const unsigned int index = frame % 2;
        draw(gpu_eq, index, frame);
        CHECK(sceVideoOutSubmitFlip(handle, (int)index, 1, (long)frame) == 0);
        Event ev;
        int out = 0;
        unsigned int timeout = 60000000;
        CHECK(sceKernelWaitEqueue(flip_eq, &ev, 1, &out, &timeout) == 0 && out == 1);
    }
    return 0;
}
