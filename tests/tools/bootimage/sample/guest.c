/* Sample guest program: checks the entry parameters it was given, then asks the platform
   to sleep, an import that the runtime does not answer for a version-1 image. */
extern int sceKernelUsleep(unsigned int microseconds);

struct EntryParams {
    unsigned long long argc;
    const char* argv0;
    const char* terminator;
};

static const char expected[] = "/app0/eboot.bin";

int guest_main(const struct EntryParams* params, void (*exit_function)(void)) {
    if (params->argc != 1 || exit_function != 0) {
        return 1;
    }
    for (int i = 0; expected[i] != 0; ++i) {
        if (params->argv0[i] != expected[i]) {
            return 2;
        }
    }
    return sceKernelUsleep(1000);
}
