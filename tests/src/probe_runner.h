#pragma once
// Runs kel-probe as a child process and collects what it printed and how it ended.
#include <string>
#include <vector>

struct ProbeResult {
    int exit_code = -1; // -1 when the child did not exit normally
    std::string out;
    std::string err;
};

// With a working folder, the child's settings file and user folder are placed there as well.
ProbeResult run_probe(const std::vector<std::string>& args, const std::string& working_dir = "");

// The same program built without the GPU library, so that version-2 guests run with "--entry"
// (with guest TLS, threads and the services) before the GPU library can be started.
ProbeResult run_probe_without_gpu(const std::vector<std::string>& args, const std::string& working_dir = "");

// A fresh folder under /tmp, removed with everything in it when the object goes away.
struct ScratchDir {
    std::string path;
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string file(const std::string& name) const { return path + "/" + name; }
    void write(const std::string& name, const std::string& text) const;
    void write(const std::string& name, const std::vector<unsigned char>& bytes) const;
};

// Writes a content profile that loads: complete, one chunk, one trophy.
void write_good_profile(const ScratchDir& dir);
