#pragma once

// Reads what the build made of the test shaders: assembler listings and raw code.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace KelTest::Gcn {

// One assembled instruction: the assembler's canonical text and its bytes.
struct AsmLine {
    std::string text;
    std::vector<std::uint8_t> bytes;

    std::vector<std::uint32_t> Words() const {
        std::vector<std::uint32_t> words((bytes.size() + 3) / 4, 0);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            words[i / 4] |= std::uint32_t{bytes[i]} << (8 * (i % 4));
        }
        return words;
    }
};

// Parses "<text> ; encoding: [0x..,0x..]" lines; lines without an encoding are skipped.
inline std::vector<AsmLine> ReadListing(const std::string& path) {
    std::ifstream file{path};
    if (!file) {
        throw std::runtime_error("cannot open listing " + path);
    }
    std::vector<AsmLine> lines;
    std::string line;
    while (std::getline(file, line)) {
        const auto marker = line.find("; encoding: [");
        if (marker == std::string::npos) {
            continue;
        }
        AsmLine entry;
        std::string text = line.substr(0, marker);
        const auto first = text.find_first_not_of(" \t");
        const auto last = text.find_last_not_of(" \t");
        entry.text = first == std::string::npos ? "" : text.substr(first, last - first + 1);
        std::string list = line.substr(marker + 13);
        list = list.substr(0, list.find(']'));
        std::stringstream stream{list};
        std::string byte;
        while (std::getline(stream, byte, ',')) {
            entry.bytes.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
        }
        lines.push_back(std::move(entry));
    }
    return lines;
}

// Raw little-endian code words of a built binary.
inline std::vector<std::uint32_t> ReadCode(const std::string& path) {
    std::ifstream file{path, std::ios::binary};
    if (!file) {
        throw std::runtime_error("cannot open code " + path);
    }
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
    std::vector<std::uint32_t> words(bytes.size() / 4, 0);
    for (std::size_t i = 0; i < words.size() * 4; ++i) {
        words[i / 4] |= std::uint32_t{static_cast<std::uint8_t>(bytes[i])} << (8 * (i % 4));
    }
    return words;
}

// Shader words as the body of a C array initializer, for guest sources built by the tests.
inline std::string WordList(const std::vector<std::uint32_t>& words) {
    std::string out;
    for (const std::uint32_t word : words) {
        out += std::to_string(word) + "u,";
    }
    return out;
}

} // namespace KelTest::Gcn
