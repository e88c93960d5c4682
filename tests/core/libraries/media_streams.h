// Test streams made by Debian's encoders through the ffmpeg program, and FFmpeg's own decode of
// them, for the decoder tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace MediaStreams {

inline std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs ffmpeg quietly with `arguments`; true when it succeeded.
inline bool Ffmpeg(const std::string& arguments) {
    const std::string command = "ffmpeg -nostdin -loglevel error -y " + arguments;
    return std::system(command.c_str()) == 0;
}

// What `command` prints.
inline std::string Capture(const std::string& command) {
    std::string text;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return text;
    }
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        text += buffer;
    }
    ::pclose(pipe);
    return text;
}

// An H.264 clip of the test pattern with B-frames, as an Annex B stream whose access units each
// begin with a delimiter, with FFmpeg's NV12 decode of it.
struct H264Clip {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> stream;
    std::vector<std::size_t> starts;                 // where each access unit begins, then the end
    std::vector<std::size_t> display;                // display index of each unit, in decode order
    std::vector<std::vector<std::uint8_t>> pictures; // NV12 pictures in display order, rows of `width`

    std::size_t Units() const { return display.size(); }
    std::vector<std::uint8_t> Unit(std::size_t i) const {
        return {stream.begin() + static_cast<std::ptrdiff_t>(starts[i]),
                stream.begin() + static_cast<std::ptrdiff_t>(starts[i + 1])};
    }
    // The unit that carries picture k.
    std::size_t UnitOf(std::size_t k) const {
        return static_cast<std::size_t>(std::find(display.begin(), display.end(), k) - display.begin());
    }
};

// Makes the clip in `dir` under `name`; false when a tool failed or the results disagree.
inline bool MakeH264Clip(const std::string& dir, const std::string& name, std::uint32_t width,
                         std::uint32_t height, int frames, H264Clip& clip) {
    const std::string base = dir + "/" + name;
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    if (!Ffmpeg("-f lavfi -i testsrc2=size=" + size + ":rate=25 -frames:v " + std::to_string(frames) +
                " -c:v libx264 -bf 2 -g 30 -pix_fmt yuv420p " + base + ".ts") ||
        !Ffmpeg("-i " + base + ".ts -c:v copy -bsf:v h264_metadata=aud=insert -f h264 " + base + ".h264") ||
        !Ffmpeg("-i " + base + ".ts -pix_fmt nv12 -f rawvideo " + base + ".nv12")) {
        return false;
    }
    clip = {};
    clip.width = width;
    clip.height = height;
    clip.stream = ReadFile(base + ".h264");
    const std::uint8_t aud[5] = {0, 0, 0, 1, 9};
    for (auto at = std::search(clip.stream.begin(), clip.stream.end(), aud, aud + 5); at != clip.stream.end();
         at = std::search(at + 5, clip.stream.end(), aud, aud + 5)) {
        clip.starts.push_back(static_cast<std::size_t>(at - clip.stream.begin()));
    }
    clip.starts.push_back(clip.stream.size());
    // The container's packets are in decode order; their pts rank is the display order.
    std::vector<long long> pts;
    std::istringstream lines(Capture("ffprobe -loglevel error -select_streams v -show_entries packet=pts "
                                     "-of default=nw=1:nk=1 " + base + ".ts"));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) {
            pts.push_back(std::stoll(line));
        }
    }
    std::vector<long long> sorted = pts;
    std::sort(sorted.begin(), sorted.end());
    for (const long long p : pts) {
        clip.display.push_back(static_cast<std::size_t>(std::find(sorted.begin(), sorted.end(), p) - sorted.begin()));
    }
    const std::vector<std::uint8_t> raw = ReadFile(base + ".nv12");
    const std::size_t picture = std::size_t{width} * height * 3 / 2;
    for (std::size_t i = 0; i + picture <= raw.size(); i += picture) {
        clip.pictures.emplace_back(raw.begin() + static_cast<std::ptrdiff_t>(i),
                                   raw.begin() + static_cast<std::ptrdiff_t>(i + picture));
    }
    const auto count = static_cast<std::size_t>(frames);
    return clip.Units() == count && clip.starts.size() == count + 1 && clip.pictures.size() == count &&
           raw.size() == picture * count;
}

} // namespace MediaStreams
