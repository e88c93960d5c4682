/*
 * Starts a program with its output sent to files in a scratch folder, waits for it and reads the
 * files back as a ProbeResult. One-shot runs and RunningProbe share start_program and collect; the
 * former wait at once, while RunningProbe keeps the folder and exit status so that polling,
 * reading partial errors and final collection can happen separately. The scratch folder has to
 * outlive the last read, because its destructor deletes the captured output.
 */
#include "probe_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty string, since the iterators are then at the end
    // from the start.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

ScratchDir::ScratchDir() {
    // mkdtemp replaces the X's in place, so this must be a writable array; afterwards it holds the
    // real folder name.
    char pattern[] = "/tmp/kel-probe-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("cannot create a scratch folder");
    }
    path = pattern;
}

ScratchDir::~ScratchDir() {
    // Taking the error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

void ScratchDir::write(const std::string& name, const std::string& text) const {
    std::ofstream(file(name), std::ios::binary) << text;
}

void ScratchDir::write(const std::string& name, const std::vector<unsigned char>& bytes) const {
    std::ofstream out(file(name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void write_good_profile(const ScratchDir& dir) {
    dir.write("content_profile.txt", std::string("complete 1\nchunks 4096\ntrophies 1\n"));
}

namespace {

// Starts `program` with stdout and stderr captured in `capture`; answers the child's pid.
// The name part of an environment entry "NAME=value", with the '='.
std::string env_name(const std::string& entry) {
    // "HOME=/root" gives "HOME=". Without a '=' the npos + 1 wraps to 0 and the name is empty.
    return entry.substr(0, entry.find('=') + 1);
}

pid_t start_program(const char* program, const std::vector<std::string>& args, const std::string& working_dir,
                    const ScratchDir& capture, const std::vector<std::string>& environment = {}) {
    const std::string out_path = capture.file("out");
    const std::string err_path = capture.file("err");
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into the strings of `all`, so that vector must stay unchanged until the
    // spawn.
    for (std::string& a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!working_dir.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
    }
    // The child never sees the user's own settings file or data folder.
    const std::string home = working_dir.empty() ? capture.path : working_dir;
    std::vector<std::string> env_text = environment;
    // The first entry with a name wins, so the order of the calls sets the precedence: the
    // caller's entries, then the two folder defaults, then the inherited variables.
    auto add_unless_given = [&env_text](const std::string& entry) {
        const std::string name = env_name(entry);
        for (const std::string& given : env_text) {
            if (env_name(given) == name) {
                return;
            }
        }
        env_text.push_back(entry);
    };
    add_unless_given("KEL_SETTINGS=" + home + "/settings.toml");
    add_unless_given("KEL_USER_DIR=" + home);
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "KEL_SETTINGS=", 13) != 0 && std::strncmp(*e, "KEL_USER_DIR=", 13) != 0) {
            add_unless_given(*e);
        }
    }
    std::vector<char*> envp;
    // Taken only once env_text is complete, because a later push_back could move the strings and
    // leave these pointers dangling.
    for (std::string& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns its error number directly; pid is meaningful only when that is 0.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw std::runtime_error("cannot start kel-probe");
    }
    return pid;
}

ProbeResult collect(int status, const ScratchDir& capture) {
    ProbeResult result;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = slurp(capture.file("out"));
    result.err = slurp(capture.file("err"));
    return result;
}

ProbeResult wait_program(pid_t pid, const ScratchDir& capture) {
    int status = 0;
    // The child has to end before collect reads the files, or the output could be cut short.
    waitpid(pid, &status, 0);
    return collect(status, capture);
}

ProbeResult run_program(const char* program, const std::vector<std::string>& args, const std::string& working_dir) {
    ScratchDir capture;
    return wait_program(start_program(program, args, working_dir, capture), capture);
}

} // namespace

std::string probe_event_member(const std::string& out, const std::string& name) {
    const std::string key = "\"" + name + "\":";
    const size_t at = out.find(key);
    if (at == std::string::npos) {
        return "";
    }
    const size_t from = at + key.size();
    // The value ends at the first comma or brace, so it must contain neither. For {"rdi":"0x0"}
    // the slice is "0x0" with its quotes, five characters, and the middle three are returned.
    const size_t to = out.find_first_of(",}", from);
    std::string value = out.substr(from, to - from);
    if (!value.empty() && value.front() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    return value;
}

const char* probe_path() {
    return KEL_PROBE_PATH;
}

ProbeResult run_probe(const std::vector<std::string>& args, const std::string& working_dir,
                      const std::string& program) {
    return run_program(program.empty() ? KEL_PROBE_PATH : program.c_str(), args, working_dir);
}

RunningProbe::RunningProbe(const std::vector<std::string>& args, const std::string& working_dir,
                           const std::string& program)
    : capture(new ScratchDir()) {
    pid = start_program(program.empty() ? KEL_PROBE_WITHOUT_GPU_PATH : program.c_str(), args,
                        working_dir, *capture);
}

RunningProbe::~RunningProbe() {
    if (pid > 0) {
        // A reaped pid may already belong to another process, so the signal goes out only while
        // the child is still ours.
        if (!reaped) {
            kill(pid, SIGKILL);
        }
        wait();
    }
}

ProbeResult RunningProbe::wait() {
    // A child can be reaped once; later calls reuse the stored status and read the files again.
    if (!reaped) {
        waitpid(pid, &status, 0);
        reaped = true;
    }
    pid = -1;
    return collect(status, *capture);
}

bool RunningProbe::ended() {
    // WNOHANG makes waitpid return 0 while the child runs, which leaves `reaped` false.
    if (!reaped && pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
        reaped = true;
    }
    return reaped;
}

std::string RunningProbe::err_so_far() const {
    return slurp(capture->file("err"));
}

ProbeResult run_probe_without_gpu(const std::vector<std::string>& args, const std::string& working_dir,
                                  const std::vector<std::string>& environment) {
    ScratchDir capture;
    return wait_program(start_program(KEL_PROBE_WITHOUT_GPU_PATH, args, working_dir, capture, environment), capture);
}
