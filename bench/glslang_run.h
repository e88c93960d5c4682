// Runs glslangValidator on a GLSL compute shader, the baseline the SPIR-V benchmarks measure
// against. A scratch folder holds the source and the compiler's output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Writes the shader source to a folder of its own once, so that Compile can be run repeatedly on
// the same input, each run replacing the same output file. OutputInstructions reads that file, so
// it needs a successful Compile first; with no file it returns 0.
extern char** environ;

namespace KelBench {

// Skips the five-word SPIR-V header, then hops by the length in each instruction's high 16 bits:
// 0x00020011 at word 5 moves on to word 7. A zero length ends the count, as it would otherwise
// loop forever.
inline std::size_t CountInstructions(const std::vector<std::uint32_t>& words) {
    std::size_t count = 0;
    for (std::size_t i = 5; i < words.size() && (words[i] >> 16) != 0; i += words[i] >> 16) {
        ++count;
    }
    return count;
}

class GlslangRun {
public:
    explicit GlslangRun(const std::string& glsl) {
        // A writable array, because mkdtemp replaces the X's in place.
        char pattern[] = "/tmp/kel-bench-XXXXXX";
        if (!mkdtemp(pattern)) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir = pattern;
        source = dir + "/shader.comp";
        output = dir + "/shader.spv";
        // The temporary stream closes at the end of this statement, so the source is flushed
        // before a compile reads it.
        std::ofstream{source} << glsl;
    }
    // The files go first, since rmdir removes only an empty folder.
    ~GlslangRun() {
        std::remove(source.c_str());
        std::remove(output.c_str());
        rmdir(dir.c_str());
    }
    // A copy's destructor would delete the folder while the other object still uses it.
    GlslangRun(const GlslangRun&) = delete;
    GlslangRun& operator=(const GlslangRun&) = delete;

    void Compile() const {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        const char* argv[] = {"glslangValidator", "-V", "--target-env", "vulkan1.3", "-o",
                              output.c_str(), source.c_str(), nullptr};
        pid_t pid = 0;
        const int spawned = posix_spawnp(&pid, "glslangValidator", &actions, nullptr,
                                         const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        // The order matters: waitpid runs only if the spawn gave a valid pid, and status is read
        // only once waitpid has filled it.
        if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            throw std::runtime_error("glslangValidator failed");
        }
    }

    std::size_t OutputInstructions() const {
        std::ifstream in{output, std::ios::binary};
        std::vector<std::uint32_t> words;
        std::uint32_t word = 0;
        while (in.read(reinterpret_cast<char*>(&word), sizeof(word))) {
            words.push_back(word);
        }
        return CountInstructions(words);
    }

private:
    std::string dir, source, output;
};

} // namespace KelBench
