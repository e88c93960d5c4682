#pragma once
// Runs kel-probe as a child process and collects what it printed and how it ended.
#include <memory>
#include <string>
#include <vector>

struct ProbeResult {
    int exit_code = -1; // -1 when the child did not exit normally
    std::string out;
    std::string err;
};

// With a working folder, the child's settings file and user folder are placed there as well.
// `program` replaces the built kel-probe, e.g. by a copy in a folder without the GPU library.
ProbeResult run_probe(const std::vector<std::string>& args, const std::string& working_dir = "",
                      const std::string& program = "");

// The value of `"name":` in the JSON object of a PROBE_EVENT line in `out` (quotes removed), or "".
std::string probe_event_member(const std::string& out, const std::string& name);

// The path of the built kel-probe.
const char* probe_path();

// The same program built without the GPU library, so that version-2 guests run with "--entry"
// (with guest TLS, threads and the services) before the GPU library can be started.
// `environment` entries ("NAME=value") replace the child's variables of the same name, the settings
// file and user folder variables included.
ProbeResult run_probe_without_gpu(const std::vector<std::string>& args, const std::string& working_dir = "",
                                  const std::vector<std::string>& environment = {});

struct ScratchDir;

// kel-probe (without the GPU library unless `program` names another build), started and left
// running; killed with SIGKILL and reaped if it is still running when the object goes away.
struct RunningProbe {
    int pid = -1;
    std::unique_ptr<ScratchDir> capture;
    RunningProbe(const std::vector<std::string>& args, const std::string& working_dir,
                 const std::string& program = "");
    ~RunningProbe();
    RunningProbe(const RunningProbe&) = delete;
    RunningProbe& operator=(const RunningProbe&) = delete;
    // Waits for the child to end and collects what it printed.
    ProbeResult wait();
    // Whether the child has ended; it is reaped then, and wait() still collects its output.
    bool ended();
    // What the child has written to its standard error so far.
    std::string err_so_far() const;

private:
    int status = 0;
    bool reaped = false;
};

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
