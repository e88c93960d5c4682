/*
 * Compiles C source into a freestanding shared object and converts that ELF file into a boot
 * Image. build_guest writes the source to a temporary folder, runs the compiler and passes the
 * object's bytes to Converter. Converter first lays out the load segments by virtual address, then
 * collects the defined symbols, then turns relocations into image relocations and import rows.
 * Addresses in the object are used unchanged as offsets into the payload. Failures surface as
 * std::runtime_error.
 */
#include "guest.h"

#include <elf.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace bootimage {

namespace {

constexpr uint64_t PAGE = 4096;

// Cleans up on scope exit, also when an exception leaves build_guest. rmdir removes only an empty
// folder, so a further file written there must be added to the destructor.
struct TempDir {
    std::string path;
    TempDir() {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/kel-guest-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("cannot create a temporary folder");
        }
        path = pattern;
    }
    ~TempDir() {
        std::remove((path + "/guest.c").c_str());
        std::remove((path + "/guest.so").c_str());
        std::remove((path + "/cc.log").c_str());
        rmdir(path.c_str());
    }
};

// A file that cannot be opened reads as an empty string; for the object, at() then reports it as
// truncated.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void compile(const std::string& source_path, const std::string& output, const std::string& log,
             const GuestOptions& options) {
    // With -nostdlib the source gets no C library, and names it leaves undefined stay undefined in
    // the shared object and become imports. The linker's page size matches PAGE, which convert
    // uses to align segments.
    std::vector<std::string> args = {
        KEL_GUEST_CC, "-O1", "-ffreestanding", "-fno-builtin", "-fno-stack-protector",
        "-fno-asynchronous-unwind-tables", "-fcf-protection=none", "-fvisibility=hidden", "-fPIC",
        "-shared", "-nostdlib", "-Wl,-z,now", "-Wl,-z,max-page-size=4096", "-Wl,-z,separate-code",
        "-Wl,--hash-style=gnu", "-Wl,-e," + options.entry};
    // Placed after the defaults so that a conflicting compiler option from the caller wins.
    args.insert(args.end(), options.extra_flags.begin(), options.extra_flags.end());
    args.insert(args.end(), {"-o", output, source_path});
    std::vector<char*> argv;
    for (std::string& a : args) {
        // argv points into the strings of args, so args must not change from here until the spawn.
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Must follow the open of the log: stderr becomes a copy of descriptor 1, which by then is the
    // log file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself. A compiler that starts and then fails is
    // caught by the exit status below.
    if (spawned != 0) {
        throw std::runtime_error("cannot start the guest compiler");
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A compiler killed by a signal has no exit code and counts as a failure too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("guest compile failed:\n" + read_text(log));
    }
}

// Compares by subtraction because offset + sizeof(T) could wrap around for a huge offset. memcpy
// allows offsets that are not aligned for T.
template <typename T>
T at(const std::string& file, uint64_t offset) {
    if (offset > file.size() || file.size() - offset < sizeof(T)) {
        throw std::runtime_error("guest object is truncated");
    }
    T value;
    std::memcpy(&value, file.data() + offset, sizeof(T));
    return value;
}

std::string string_at(const std::string& file, uint64_t table, uint64_t index) {
    return std::string(file.c_str() + table + index);
}

// Holds references only, so the file bytes and options must outlive it.
struct Converter {
    const std::string& file;
    const GuestOptions& options;
    Guest guest;
    // Maps a symbol name to its import row, so several relocations against one symbol share a row.
    std::map<std::string, uint64_t> import_index;

    // Returns the row for a name, adding it on first use. import_symbols and image.imports grow
    // together, so one index fits both. A fixed identity wins over a library entry, and without
    // either the default library of identity() applies.
    uint64_t import(const std::string& name) {
        const auto found = import_index.find(name);
        if (found != import_index.end()) {
            return found->second;
        }
        const uint64_t index = guest.import_symbols.size();
        import_index.emplace(name, index);
        guest.import_symbols.push_back(name);
        std::string id;
        if (const auto fixed = options.identities.find(name); fixed != options.identities.end()) {
            id = fixed->second;
        } else if (const auto lib = options.libraries.find(name); lib != options.libraries.end()) {
            id = identity(name, lib->second);
        } else {
            id = identity(name);
        }
        guest.image.imports.push_back(id);
        return index;
    }

    void convert() {
        const auto header = at<Elf64_Ehdr>(file, 0);
        if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
            throw std::runtime_error("guest object is not a 64-bit ELF file");
        }
        Image& image = guest.image;
        image.version = options.version;
        image.entry = header.e_entry;

        Module module0;
        // Highest end of the load segments. The payload gets its full size before any copy, and
        // its zero fill provides the bytes that a segment has in memory but not in the file.
        uint64_t image_end = 0;
        for (unsigned i = 0; i < header.e_phnum; ++i) {
            const auto ph = at<Elf64_Phdr>(file, header.e_phoff + uint64_t(i) * header.e_phentsize);
            if (ph.p_type == PT_LOAD) {
                image_end = std::max<uint64_t>(image_end, ph.p_vaddr + ph.p_memsz);
            }
        }
        image.payload.assign(image_end, 0);
        for (unsigned i = 0; i < header.e_phnum; ++i) {
            const auto ph = at<Elf64_Phdr>(file, header.e_phoff + uint64_t(i) * header.e_phentsize);
            // The linker may emit an empty read-only segment; the image format has no room for it.
            if (ph.p_type == PT_LOAD && ph.p_memsz != 0) {
                if (ph.p_offset + ph.p_filesz > file.size()) {
                    throw std::runtime_error("guest segment lies outside the object");
                }
                std::memcpy(image.payload.data() + ph.p_vaddr, file.data() + ph.p_offset, ph.p_filesz);
                // The start is rounded down to a page and the size grows to match: address 0x3E40
                // with 0x200 bytes gives start 0x3000 and size 0x1040. The ELF flag bits for
                // execute, write and read are 1, 2 and 4, the same as in the image format.
                const uint64_t start = ph.p_vaddr & ~(PAGE - 1);
                image.segments.push_back({start, ph.p_vaddr + ph.p_memsz - start, ph.p_flags & 7});
            } else if (ph.p_type == PT_TLS) {
                module0.tls_address = ph.p_vaddr;
                module0.tls_filesz = ph.p_filesz;
                module0.tls_memsz = ph.p_memsz;
                // ELF allows 0 for no alignment, which is stored as 1.
                module0.tls_align = std::max<uint64_t>(1, ph.p_align);
            }
        }

        const uint64_t sections = header.e_shoff;
        auto section = [&](unsigned i) { return at<Elf64_Shdr>(file, sections + uint64_t(i) * header.e_shentsize); };
        for (unsigned i = 0; i < header.e_shnum; ++i) {
            const Elf64_Shdr sh = section(i);
            // The full symbol table is read because hidden symbols, the default under the flags
            // above, do not appear in the dynamic one.
            if (sh.sh_type != SHT_SYMTAB) {
                continue;
            }
            // sh_link of a symbol table names the section that holds its strings.
            const uint64_t strings = section(sh.sh_link).sh_offset;
            for (uint64_t s = 0; s < sh.sh_size / sizeof(Elf64_Sym); ++s) {
                const auto sym = at<Elf64_Sym>(file, sh.sh_offset + s * sizeof(Elf64_Sym));
                if (sym.st_shndx != SHN_UNDEF && sym.st_name != 0 && ELF64_ST_TYPE(sym.st_info) != STT_FILE &&
                    ELF64_ST_TYPE(sym.st_info) != STT_SECTION) {
                    // If a name occurs more than once, as static symbols may, the last entry wins.
                    guest.symbols[string_at(file, strings, sym.st_name)] = sym.st_value;
                }
            }
        }
        for (unsigned i = 0; i < header.e_shnum; ++i) {
            const Elf64_Shdr sh = section(i);
            if (sh.sh_type != SHT_RELA) {
                continue;
            }
            // The links are followed twice: from the relocation section to its symbol table, and
            // from there to the strings.
            const Elf64_Shdr symtab = section(sh.sh_link);
            const uint64_t strings = section(symtab.sh_link).sh_offset;
            for (uint64_t r = 0; r < sh.sh_size / sizeof(Elf64_Rela); ++r) {
                const auto rela = at<Elf64_Rela>(file, sh.sh_offset + r * sizeof(Elf64_Rela));
                const auto type = ELF64_R_TYPE(rela.r_info);
                const auto sym = at<Elf64_Sym>(file, symtab.sh_offset + ELF64_R_SYM(rela.r_info) * sizeof(Elf64_Sym));
                // Symbol index 0 is ELF's reserved empty entry, which also looks undefined, so it
                // must not count as an import.
                const bool undefined = ELF64_R_SYM(rela.r_info) != 0 && sym.st_shndx == SHN_UNDEF;
                const std::string name = string_at(file, strings, sym.st_name);
                const uint64_t addend = uint64_t(rela.r_addend);
                if (type == R_X86_64_RELATIVE) {
                    // For this type the addend already is the target's address in the image, so it
                    // goes into value.
                    image.relocs.push_back({rela.r_offset, IMAGE_RELATIVE, addend, 0});
                } else if (type == R_X86_64_JUMP_SLOT && undefined) {
                    image.relocs.push_back({rela.r_offset, FUNCTION_IMPORT, import(name), 0});
                } else if ((type == R_X86_64_GLOB_DAT || type == R_X86_64_64) && undefined) {
                    // Only R_X86_64_64 adds the addend to the symbol; the ABI ignores it for
                    // GLOB_DAT.
                    image.relocs.push_back({rela.r_offset, DATA_IMPORT, import(name), type == R_X86_64_64 ? addend : 0});
                } else if (type == R_X86_64_GLOB_DAT || type == R_X86_64_64 || type == R_X86_64_JUMP_SLOT) {
                    // The symbol is defined in the guest itself, so no import is needed: value
                    // 0x2010 with addend 8 becomes image offset 0x2018.
                    const uint64_t extra = type == R_X86_64_64 ? addend : 0;
                    image.relocs.push_back({rela.r_offset, IMAGE_RELATIVE, sym.st_value + extra, 0});
                } else {
                    // Thread-local relocations, for example, end up here, so guest code must use a
                    // TLS model that needs none.
                    throw std::runtime_error("guest relocation type " + std::to_string(type) + " is not supported");
                }
            }
        }

        // Only version 2 has a module table. The single module starts at 0, spans the whole image
        // and carries the TLS data found above; the guest must define the procparam symbol.
        if (options.version == 2) {
            module0.size = image_end;
            image.modules.push_back(module0);
            const auto procparam = guest.symbols.find(options.procparam_symbol);
            if (procparam == guest.symbols.end()) {
                throw std::runtime_error("version-2 guest defines no " + options.procparam_symbol);
            }
            image.procparam = procparam->second;
        }
    }
};

} // namespace

uint64_t Guest::symbol(const std::string& name) const {
    const auto found = symbols.find(name);
    if (found == symbols.end()) {
        // Throws instead of returning 0, which would be a valid offset.
        throw std::runtime_error("guest defines no symbol " + name);
    }
    return found->second;
}

Guest build_guest(const std::string& source, const GuestOptions& options) {
    TempDir dir;
    const std::string source_path = dir.path + "/guest.c";
    const std::string object_path = dir.path + "/guest.so";
    {
        // The inner block closes the stream and flushes the source before the compiler opens it.
        std::ofstream out(source_path, std::ios::binary);
        out << source;
        if (!out) {
            throw std::runtime_error("cannot write the guest source");
        }
    }
    compile(source_path, object_path, dir.path + "/cc.log", options);
    const std::string file = read_text(object_path);
    Converter converter{file, options, {}, {}};
    converter.convert();
    // The guest holds its own copies of all data, so the folder and the object bytes can go away
    // now.
    return converter.guest;
}

} // namespace bootimage
