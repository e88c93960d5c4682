#pragma once
// Test-only writer of prepared boot images ("KELPRB01" and "KELPRB02").
// Every field can be set freely, so tests can also write images the runtime must refuse.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bootimage {

struct Module {
    uint64_t base = 0;
    uint64_t size = 0;
    uint64_t init = ~uint64_t(0);
    uint64_t tls_address = 0;
    uint64_t tls_filesz = 0;
    uint64_t tls_memsz = 0;
    uint64_t tls_align = 1;
    uint64_t tls_id = 1;
};

struct Binding {
    uint64_t import = 0;
    uint64_t offset = 0;
    uint64_t kind = 1;
};

struct Segment {
    uint64_t address = 0;
    uint64_t size = 0;
    uint64_t flags = 0;
};

struct Reloc {
    uint64_t target = 0;
    uint64_t kind = 0;
    uint64_t value = 0;
    uint64_t addend = 0;
};

enum : uint64_t { EXECUTE = 1, WRITE = 2, READ = 4 };
enum : uint64_t { IMAGE_RELATIVE = 0, FUNCTION_IMPORT = 1, DATA_IMPORT = 2 };

struct Image {
    int version = 1;
    std::vector<uint8_t> payload;
    uint64_t entry = 0;
    uint64_t procparam = 0;
    std::vector<Module> modules;
    std::vector<Binding> bindings;
    std::vector<Segment> segments;
    // Written as 128-byte rows; a name of 128 characters has no terminator.
    std::vector<std::string> imports;
    std::vector<Reloc> relocs;

    // Header overrides; when set they are written instead of the size of the matching list.
    std::optional<std::string> magic;
    std::optional<uint64_t> image_size;
    std::optional<uint64_t> segment_count;
    std::optional<uint64_t> relocation_count;
    std::optional<uint64_t> import_count;
    std::optional<uint64_t> module_count;
    std::optional<uint64_t> binding_count;
};

// The file bytes of an image.
std::vector<uint8_t> write(const Image& image);

// Writes the image to `path`; throws std::runtime_error when the file cannot be written.
void save(const Image& image, const std::string& path);

// The NID text of a symbol name.
std::string nid(const std::string& symbol);

// Import identity "NID#library#1#module#257"; `module` defaults to `library`.
std::string identity(const std::string& symbol, const std::string& library = "libkernel",
                     const std::string& module = "");

} // namespace bootimage
