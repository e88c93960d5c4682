// Command-line front of the test image writer: turns one guest C file into a boot image.
// Usage: kel-bootimage guest.c out.bin [--v2]
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "guest.h"

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4 || (argc == 4 && std::strcmp(argv[3], "--v2") != 0)) {
        std::fprintf(stderr, "Usage: kel-bootimage guest.c out.bin [--v2]\n");
        return 2;
    }
    try {
        std::ifstream in(argv[1], std::ios::binary);
        if (!in) {
            throw std::runtime_error(std::string("cannot read ") + argv[1]);
        }
        const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        bootimage::GuestOptions options;
        options.version = argc == 4 ? 2 : 1;
        bootimage::save(bootimage::build_guest(source, options).image, argv[2]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kel-bootimage: %s\n", error.what());
        return 1;
    }
    return 0;
}
