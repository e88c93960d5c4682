// Compiling a GLSL shader with glslangValidator in a scratch folder: the baseline that shader
// benchmarks measure themselves against.
#pragma once

#include <chrono>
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

#include <benchmark/benchmark.h>

extern char** environ;

namespace KelBench {

// The number of instructions of a SPIR-V module.
inline std::size_t CountSpirvInstructions(const std::vector<std::uint32_t>& words) {
    std::size_t count = 0;
    for (std::size_t i = 5; i < words.size(); i += words[i] >> 16) {
        ++count;
    }
    return count;
}

// A scratch folder holding one GLSL source (named by its stage, e.g. "shader.comp") and
// glslang's output.
class GlslangRun {
public:
    GlslangRun(const std::string& glsl, const std::string& file_name) {
        char pattern[] = "/tmp/kel-bench-XXXXXX";
        if (!mkdtemp(pattern)) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir = pattern;
        source = dir + "/" + file_name;
        output = dir + "/shader.spv";
        std::ofstream{source} << glsl;
    }
    ~GlslangRun() {
        std::remove(source.c_str());
        std::remove(output.c_str());
        rmdir(dir.c_str());
    }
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
        return CountSpirvInstructions(words);
    }

private:
    std::string dir, source, output;
};

// Times `work` (run `per_compile` times per glslang compile, to even out their sizes) against
// the compile in one loop, so that the ratio compares the two on the same machine state. Sets the
// counters "glslang_ms", "<name>_ms" and "ratio" (work time over glslang time).
template <typename Work>
void MeasureAgainstGlslang(benchmark::State& state, const GlslangRun& run, int per_compile,
                           const std::string& name, Work&& work) {
    using Clock = std::chrono::steady_clock;
    double glslang_seconds = 0;
    double work_seconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        run.Compile();
        const auto compiled = Clock::now();
        for (int i = 0; i < per_compile; ++i) {
            work();
        }
        const auto done = Clock::now();
        glslang_seconds += std::chrono::duration<double>(compiled - start).count();
        work_seconds += std::chrono::duration<double>(done - compiled).count() / per_compile;
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["glslang_ms"] = glslang_seconds / iterations * 1e3;
    state.counters[name + "_ms"] = work_seconds / iterations * 1e3;
    state.counters["ratio"] = work_seconds / glslang_seconds;
}

} // namespace KelBench
