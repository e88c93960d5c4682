#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "boot_image.h"
#include "content.h"
#include "memory.h"
#include "probe_state.h"
#include "runtime.h"
#include "settings/settings.h"

namespace {

enum class Mode { MapOnly, Entry };

// The folder of the boot image: its path up to the last '/', or "." without one.
void image_folder(const char* path, char* folder, size_t capacity) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        std::snprintf(folder, capacity, ".");
        return;
    }
    const size_t length = size_t(slash - path);
    if (length >= capacity) {
        fail("boot image path too long");
    }
    std::memcpy(folder, path, length);
    folder[length] = '\0';
}

} // namespace

int main(int argc, char** argv) {
    // Progress and PROBE_EVENT lines must reach a reader in order even when the process _exits.
    setvbuf(stdout, nullptr, _IONBF, 0);

    Mode mode = Mode::MapOnly;
    if (argc == 3 && std::strcmp(argv[2], "--map-only") == 0) {
        mode = Mode::MapOnly;
    } else if (argc == 3 && std::strcmp(argv[2], "--entry") == 0) {
        mode = Mode::Entry;
    } else {
        std::fprintf(stderr, "Usage: kel-probe boot.bin --map-only|--entry\n");
        return EXIT_USAGE;
    }
    (void)mode;

    // May re-execute the program once; everything below then runs in the new process.
    settings_apply(3, argv);

    if (sysconf(_SC_PAGESIZE) != 4096) {
        fail("unsupported host page size");
    }

    char folder[4096];
    image_folder(argv[1], folder, sizeof(folder));
    if (content_load(folder) != 0) {
        fail("game data missing: prepare the game folder again (scripts/linux/setup.sh)");
    }

    FILE* file = std::fopen(argv[1], "rb");
    if (file == nullptr) {
        fail("cannot open prepared image");
    }
    static BootImage boot;
    boot_read(file, &boot);
    image_size = boot.image_size;
    import_count = boot.import_count;
    names = boot.names;
    module_count = boot.module_count;
    std::memcpy(modules, boot.modules, sizeof(modules));

    image = memory_allocate_image(boot.image_size);
    if (image == nullptr) {
        fail("cannot allocate shared image backing");
    }
    boot_read_payload(file, image, boot.image_size);
    std::fclose(file);

    // Mapping, binding, protection and the game's entry follow here with the image mapping.
    return EXIT_MAPPED_ONLY;
}
