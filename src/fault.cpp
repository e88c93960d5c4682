#include "fault.h"

#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "gpu.h"
#include "mapping.h"
#include "probe_state.h"
#include "runtime.h"

namespace {

thread_local int cached_tid;

// The report line is assembled in one buffer and written with one system call.
struct Line {
    char text[1024];
    size_t length;

    void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (length >= sizeof(text)) {
            return;
        }
        va_list args;
        va_start(args, format);
        const int written = std::vsnprintf(text + length, sizeof(text) - length, format, args);
        va_end(args);
        if (written > 0) {
            length = std::min(sizeof(text) - 1, length + size_t(written));
        }
    }
};

bool in_image(uint64_t address) {
    const uint64_t base = reinterpret_cast<uint64_t>(image);
    return address >= base && address - base < image_size;
}

void write_all(const char* text, size_t length) {
    while (length > 0) {
        const ssize_t written = write(STDOUT_FILENO, text, length);
        if (written <= 0) {
            return;
        }
        text += written;
        length -= size_t(written);
    }
}

void fault(int signal, siginfo_t* info, void* context_pointer) {
    auto* context = static_cast<ucontext_t*>(context_pointer);
    greg_t* registers = context->uc_mcontext.gregs;
    uint64_t rip = uint64_t(registers[REG_RIP]);
    const uint64_t base = reinterpret_cast<uint64_t>(image);

    const char* status = "guest_fault";
    int code = EXIT_GUEST_FAULT;
    bool has_import = false;
    uint64_t import_index = 0;
    if (signal == SIGSEGV) {
        const uint64_t address = reinterpret_cast<uint64_t>(info->si_addr);
        if (gpu_handle_fault(context, address) != 0) {
            return;
        }
        const uint64_t first = reinterpret_cast<uint64_t>(objects);
        if (objects != nullptr && address >= first && address - first < import_count * DATA_IMPORT_PAGE_BYTES) {
            status = "unsupported_data_import";
            code = EXIT_UNSUPPORTED_IMPORT;
            has_import = true;
            import_index = (address - first) / DATA_IMPORT_PAGE_BYTES;
        }
    } else if (signal == SIGTRAP) {
        rip -= 1;
        const uint64_t first = reinterpret_cast<uint64_t>(traps);
        if (traps != nullptr && rip >= first && rip - first < import_count * TRAP_SLOT_BYTES &&
            (rip - first) % TRAP_SLOT_BYTES == 0) {
            status = "unsupported_import";
            code = EXIT_UNSUPPORTED_IMPORT;
            has_import = true;
            import_index = (rip - first) / TRAP_SLOT_BYTES;
        }
    }

    const uint64_t rsp = uint64_t(registers[REG_RSP]);
    const uint64_t caller = rsp > 4096 ? *reinterpret_cast<const uint64_t*>(rsp) : 0;
    if (cached_tid == 0) {
        cached_tid = int(syscall(SYS_gettid));
    }

    Line line{{}, 0};
    line.add("PROBE_EVENT {\"status\":\"%s\",\"exception\":\"signal %d\",\"phase\":\"%s\"", status, signal, phase);
    if (active_module != NO_ACTIVE_MODULE) {
        line.add(",\"active_module\":%llu", (unsigned long long)active_module);
    }
    line.add(",\"rip\":\"0x%llx\",\"image_base\":\"0x%llx\"", (unsigned long long)rip, (unsigned long long)base);
    if (in_image(rip)) {
        line.add(",\"guest_offset\":\"0x%llx\"", (unsigned long long)(rip - base));
    }
    if (in_image(caller)) {
        line.add(",\"caller_offset\":\"0x%llx\"", (unsigned long long)(caller - base));
    }
    for (uint64_t i = 0; i < module_count; ++i) {
        const uint64_t start = base + modules[i].base;
        if (rip >= start && rip - start < modules[i].size) {
            line.add(",\"module_index\":%llu,\"module_offset\":\"0x%llx\"", (unsigned long long)i,
                     (unsigned long long)(rip - start));
        }
    }
    line.add(",\"tls_reads_emulated\":0");
    if (has_import) {
        line.add(",\"import_index\":%llu,\"symbol\":\"%s\"", (unsigned long long)import_index, names[import_index]);
    }
    line.add(",\"rax\":\"0x%llx\",\"tid\":%d,\"rdi\":\"0x%llx\",\"rsi\":\"0x%llx\"}\n",
             (unsigned long long)registers[REG_RAX], cached_tid, (unsigned long long)registers[REG_RDI],
             (unsigned long long)registers[REG_RSI]);
    write_all(line.text, line.length);
    std::fflush(stdout);
    _exit(code);
}

} // namespace

void fault_install() {
    struct sigaction action = {};
    action.sa_sigaction = fault;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    for (int signal : {SIGSEGV, SIGTRAP, SIGILL, SIGBUS, SIGFPE}) {
        if (sigaction(signal, &action, nullptr) != 0) {
            fail("cannot install diagnostic signal handler");
        }
    }
}
