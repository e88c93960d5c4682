/*
 * Serializes an Image into the byte layout of a prepared boot image, saves it, and builds the
 * identity strings used in import rows. The header comes first and the tables follow in a fixed
 * order without stored offsets, so a reader can locate each one only from the counts before it.
 * Nothing is checked here: an override may contradict its list, which is how tests get malformed
 * images.
 */
#include "bootimage.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "nid.h"

namespace bootimage {

namespace {

// Little-endian on any host: 0x0102 becomes 02 01 and six zero bytes.
void put64(std::vector<uint8_t>& out, uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        out.push_back(uint8_t(value >> (8 * i)));
    }
}

} // namespace

std::vector<uint8_t> write(const Image& image) {
    std::vector<uint8_t> out;
    // Copied without padding, so an override that is not 8 characters long shifts everything after
    // it.
    const std::string magic = image.magic.value_or(image.version == 2 ? "KELPRB02" : "KELPRB01");
    out.insert(out.end(), magic.begin(), magic.end());
    put64(out, image.image_size.value_or(image.payload.size()));
    put64(out, image.entry);
    put64(out, image.segment_count.value_or(image.segments.size()));
    put64(out, image.relocation_count.value_or(image.relocs.size()));
    put64(out, image.import_count.value_or(image.imports.size()));
    // In a version-1 image the modules, bindings, procparam and their count overrides are ignored
    // even when set.
    if (image.version == 2) {
        put64(out, image.module_count.value_or(image.modules.size()));
        put64(out, image.binding_count.value_or(image.bindings.size()));
        put64(out, image.procparam);
        for (const Module& m : image.modules) {
            for (uint64_t v : {m.base, m.size, m.init, m.tls_address, m.tls_filesz, m.tls_memsz, m.tls_align,
                               m.tls_id}) {
                put64(out, v);
            }
        }
        for (const Binding& b : image.bindings) {
            put64(out, b.import);
            put64(out, b.offset);
            put64(out, b.kind);
        }
    }
    for (const Segment& s : image.segments) {
        put64(out, s.address);
        put64(out, s.size);
        put64(out, s.flags);
    }
    for (const std::string& name : image.imports) {
        // Zeroed so that a short name is padded; a name over 128 characters is cut.
        uint8_t row[128] = {};
        std::memcpy(row, name.data(), std::min<size_t>(name.size(), sizeof(row)));
        out.insert(out.end(), row, row + sizeof(row));
    }
    for (const Reloc& r : image.relocs) {
        put64(out, r.target);
        put64(out, r.kind);
        put64(out, r.value);
        put64(out, r.addend);
    }
    out.insert(out.end(), image.payload.begin(), image.payload.end());
    return out;
}

void save(const Image& image, const std::string& path) {
    const std::vector<uint8_t> bytes = write(image);
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        throw std::runtime_error("cannot create " + path);
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose comes first so that the file is closed even after a short write. It also reports
    // errors from flushing buffered data, which fwrite may not have seen.
    if (std::fclose(file) != 0 || !written) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string nid(const std::string& symbol) {
    char text[NID_LENGTH + 1];
    nid_of(symbol.c_str(), text);
    return text;
}

std::string identity(const std::string& symbol, const std::string& library, const std::string& module) {
    return nid(symbol) + "#" + library + "#1#" + (module.empty() ? library : module) + "#257";
}

} // namespace bootimage
