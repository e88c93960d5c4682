/*
 * Loads a prepared boot image, makes it runnable and, in entry mode, jumps into it. The image is
 * read into memory, relocated and patched while it is still writable, and then given its final
 * page protections. Map-only mode stops there and releases the import areas; entry mode also
 * starts the GPU library, installs native hooks, runs the module initializers and calls the entry
 * point. The steps share global state such as image, import_count and names, which must be set
 * before the mapping functions run.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "boot_image.h"
#include "content.h"
#include "fault.h"
#include "gpu.h"
#include "guest_tls.h"
#include "heap_settings.h"
#include "mapping.h"
#include "native/patch.h"
#include "memory.h"
#include "probe_state.h"
#include "resolve.h"
#include "runtime.h"
#include "settings/settings.h"

namespace {

enum class Mode { MapOnly, Entry };

// The folder of the boot image: its path up to the last '/', or "." without one.
char* image_folder(const char* path) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        char* folder = static_cast<char*>(checked_calloc(2, 1));
        folder[0] = '.';
        return folder;
    }
    // "game/boot.bin" gives length 4 and "game". The extra zeroed byte from the allocation is the
    // terminator, and the caller frees the result.
    const size_t length = size_t(slash - path);
    char* folder = static_cast<char*>(checked_calloc(length + 1, 1));
    std::memcpy(folder, path, length);
    return folder;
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

    // May re-execute the program once; everything below then runs in the new process.
    settings_apply(3, argv);
    // Comes after settings_apply because a re-executed process would lose the setting.
    heap_settings_apply();

    // The mapping code rounds and protects in units of 4096 bytes, which a host with larger pages
    // could not honour.
    if (sysconf(_SC_PAGESIZE) != 4096) {
        fail("unsupported host page size");
    }

    char* folder = image_folder(argv[1]);
    if (content_load(folder) != 0) {
        fail("game data missing: prepare the game folder again (scripts/linux/setup.sh)");
    }
    std::free(folder);

    FILE* file = std::fopen(argv[1], "rb");
    if (file == nullptr) {
        fail("cannot open prepared image");
    }
    static BootImage boot;
    boot_read(file, &boot);
    // The mapping functions read these globals rather than the BootImage. names shares boot's
    // table, so it must not be used after boot_free.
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

    // Needs import_count, and has to precede the relocations, which take their default import
    // addresses from the areas created here.
    mapping_prepare_imports();

    if (boot.version == 2) {
        runtime_configure(image, boot.image_size, boot.modules, boot.module_count, boot.procparam);
    }

    for (uint64_t i = 0; i < boot.segment_count; ++i) {
        memory_register_image(boot.segments[i].address, boot.segments[i].size, boot.segments[i].flags);
    }

    fault_install();

    // Map-only runs skip this, so they work without the GPU library.
    if (boot.version == 2 && mode == Mode::Entry) {
        uint32_t sdk_version = 0;
        // Reads four bytes at offset 16 of the process parameter block; memcpy avoids any demand
        // on alignment.
        std::memcpy(&sdk_version, image + boot.procparam + 16, sizeof(sdk_version));
        if (gpu_start(sdk_version, reinterpret_cast<uint64_t>(image)) != 0) {
            fail("graphics initialization failed");
        }
    }

    mapping_apply_relocations(&boot);

    if (boot.version == 2) {
        for (uint64_t i = 0; i < boot.segment_count; ++i) {
            // Done before mapping_protect, which takes write access away from segments not flagged
            // writable.
            if (boot.segments[i].flags & SEGMENT_EXECUTE) {
                runtime_patch_tcb_accesses(image + boot.segments[i].address, boot.segments[i].size);
            }
        }
    }

    mapping_protect(&boot);

    std::printf("Mapped eboot: base=0x%llx entry=+0x%llx bytes=%llu relocations=%llu imports=%llu\n",
                (unsigned long long)reinterpret_cast<uint64_t>(image), (unsigned long long)boot.entry,
                (unsigned long long)boot.image_size, (unsigned long long)boot.relocation_count,
                (unsigned long long)boot.import_count);

    if (mode == Mode::MapOnly) {
        std::printf("PROBE_EVENT {\"status\":\"mapped_only\",\"guest_executed\":false}\n");
        // The sizes come from the same functions that sized the allocations, so import_count must
        // not have changed since.
        munmap(objects, mapping_object_bytes(import_count));
        munmap(traps, mapping_trap_bytes(import_count));
        objects = nullptr;
        traps = nullptr;
        names = nullptr;
        boot_free(&boot);
        return EXIT_MAPPED_ONLY;
    }

    if (boot.version == 2) {
        if (native_install_hooks(reinterpret_cast<uint64_t>(image), boot.image_size) < 0) {
            fail("native hook validation failed");
        }
        // Guest code reaches its thread data through GS from its first instruction, so the block
        // must exist before any initializer runs. By now the TLS templates in the image are
        // relocated.
        runtime_tls_attach();
        phase = "module_init";
        // Module 0 is left out: its code is started through boot.entry further down.
        for (uint64_t i = 1; i < boot.module_count; ++i) {
            if (boot.modules[i].init == NO_INIT) {
                continue;
            }
            // Set before the call, so the shared state names this module while its initializer
            // runs.
            active_module = i;
            std::printf("Starting native module %llu at +0x%llx\n", (unsigned long long)i,
                        (unsigned long long)boot.modules[i].init);
            using Initializer = int (*)(uint64_t, uint64_t, uint64_t);
            const auto init = reinterpret_cast<Initializer>(image + boot.modules[i].init);
            const int result = init(0, 0, 0);
            std::printf("Native module %llu initializer returned %d\n", (unsigned long long)i, result);
            // Any nonzero result ends the run, as later modules and the entry point may depend on
            // this one.
            if (result != 0) {
                fail("module initializer failed");
            }
        }
    }

    active_module = NO_ACTIVE_MODULE;
    phase = "guest_entry";
    std::printf("Entering original x86-64 eboot; unresolved imports remain diagnostic traps.\n");
    static const char program_path[] = "/app0/eboot.bin";
    // Three 8-byte words: a count of 1, the address of the program path, and a closing zero.
    static uint64_t entry_params[3] = {1, reinterpret_cast<uint64_t>(program_path), 0};
    using Entry = void (*)(void* params, void (*exit_function)());
    const auto entry = reinterpret_cast<Entry>(image + boot.entry);
    // Runs on the host's own stack and thread; the lines below are reached only if the guest
    // returns.
    entry(entry_params, nullptr);

    std::printf("PROBE_EVENT {\"status\":\"entry_returned\"}\n");
    return EXIT_ENTRY_RETURNED;
}
