/*
 * Turns a fatal signal into one line of JSON on standard output and an exit code. fault_install
 * registers a single handler for five signals. A SIGSEGV is first offered to gpu_handle_fault, and
 * a nonzero result lets the thread go on. Otherwise the handler compares the faulting address or
 * instruction with the data-import area and the trap slots to tell an unsupported import from a
 * plain guest fault. It then builds the report in a Line and ends the process.
 */
#include "fault.h"

#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "gpu.h"
#include "mapping.h"
#include "probe_state.h"
#include "runtime.h"

namespace {

// Zero means not asked yet, since thread ids are positive. It is kept per thread because the
// handler runs on the thread that faulted.
thread_local int cached_tid;

// The report line is assembled in one buffer on the stack and written with one system call. It is
// made inside a signal handler, so it formats by hand: the C library's formatting may allocate or
// take locks that the faulting thread holds.
struct Line {
    char text[1024];
    size_t length;

    // Text beyond the buffer is dropped; the last byte stays free, as a formatted line would.
    void add(const char* piece, size_t limit = sizeof(text)) {
        for (size_t i = 0; i < limit && piece[i] != '\0' && length < sizeof(text) - 1; ++i) {
            text[length++] = piece[i];
        }
    }
    void add_decimal(uint64_t value, bool negative = false) {
        // A 64-bit value has at most 20 decimal digits. They come out lowest first and are copied
        // back in reverse; the do loop makes zero print as "0".
        char digits[21];
        size_t count = 0;
        do {
            digits[count++] = char('0' + value % 10);
            value /= 10;
        } while (value != 0);
        if (negative) {
            add("-");
        }
        while (count > 0 && length < sizeof(text) - 1) {
            text[length++] = digits[--count];
        }
    }
    void add_signed(int64_t value) {
        // Negates in unsigned arithmetic, because the magnitude of INT64_MIN does not fit into
        // int64_t.
        add_decimal(value < 0 ? 0 - uint64_t(value) : uint64_t(value), value < 0);
    }
    // As "0x%llx": lower case, no leading zeros.
    void add_hex(uint64_t value) {
        char digits[16];
        size_t count = 0;
        do {
            digits[count++] = "0123456789abcdef"[value & 0xf];
            value >>= 4;
        } while (value != 0);
        add("0x");
        while (count > 0 && length < sizeof(text) - 1) {
            text[length++] = digits[--count];
        }
    }
    // A quoted JSON field holding a hexadecimal number.
    void add_hex_field(const char* name, uint64_t value) {
        add(name);
        add("\"");
        add_hex(value);
        add("\"");
    }
};

bool in_image(uint64_t address) {
    const uint64_t base = reinterpret_cast<uint64_t>(image);
    // Subtracts instead of adding the size to the base, so the comparison cannot wrap.
    return address >= base && address - base < image_size;
}

void write_all(const char* text, size_t length) {
    while (length > 0) {
        const ssize_t written = write(STDOUT_FILENO, text, length);
        // A short write continues with the remainder. An error gives up on the report so that the
        // process can still exit.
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
            // Returning resumes the thread from the registers in the signal context.
            return;
        }
        const uint64_t first = reinterpret_cast<uint64_t>(objects);
        // Each import owns DATA_IMPORT_PAGE_BYTES of this area, so an access anywhere in that
        // stretch identifies it, and the division gives its index.
        if (objects != nullptr && address >= first && address - first < import_count * DATA_IMPORT_PAGE_BYTES) {
            status = "unsupported_data_import";
            code = EXIT_UNSUPPORTED_IMPORT;
            has_import = true;
            import_index = (address - first) / DATA_IMPORT_PAGE_BYTES;
        }
    } else if (signal == SIGTRAP) {
        // After a breakpoint instruction the saved rip points one byte past it, so this steps back
        // to the breakpoint itself.
        rip -= 1;
        const uint64_t first = reinterpret_cast<uint64_t>(traps);
        // Only the first byte of a slot counts as an import trap; a breakpoint elsewhere in the
        // area remains a guest fault.
        if (traps != nullptr && rip >= first && rip - first < import_count * TRAP_SLOT_BYTES &&
            (rip - first) % TRAP_SLOT_BYTES == 0) {
            status = "unsupported_import";
            code = EXIT_UNSUPPORTED_IMPORT;
            has_import = true;
            import_index = (rip - first) / TRAP_SLOT_BYTES;
        }
    }

    const uint64_t rsp = uint64_t(registers[REG_RSP]);
    // When a call has just reached a trap slot, the top of the stack is its return address. For
    // other faults this word can be anything, so it is reported only if it falls inside the image.
    // A stack pointer within the lowest page is not read.
    const uint64_t caller = rsp > 4096 ? *reinterpret_cast<const uint64_t*>(rsp) : 0;
    if (cached_tid == 0) {
        cached_tid = int(syscall(SYS_gettid));
    }

    Line line{{}, 0};
    line.add("PROBE_EVENT {\"status\":\"");
    line.add(status);
    line.add("\",\"exception\":\"signal ");
    line.add_signed(signal);
    line.add("\",\"phase\":\"");
    line.add(phase != nullptr ? phase : "(null)");
    line.add("\"");
    if (active_module != NO_ACTIVE_MODULE) {
        line.add(",\"active_module\":");
        line.add_decimal(active_module);
    }
    line.add_hex_field(",\"rip\":", rip);
    line.add_hex_field(",\"image_base\":", base);
    if (in_image(rip)) {
        line.add_hex_field(",\"guest_offset\":", rip - base);
    }
    if (in_image(caller)) {
        line.add_hex_field(",\"caller_offset\":", caller - base);
    }
    // Adds the module whose range holds rip. Outside all modules the fields are simply left out.
    for (uint64_t i = 0; i < module_count; ++i) {
        const uint64_t start = base + modules[i].base;
        if (rip >= start && rip - start < modules[i].size) {
            line.add(",\"module_index\":");
            line.add_decimal(i);
            line.add_hex_field(",\"module_offset\":", rip - start);
        }
    }
    line.add(",\"tls_reads_emulated\":0");
    if (has_import) {
        line.add(",\"import_index\":");
        line.add_decimal(import_index);
        line.add(",\"symbol\":\"");
        // The limit is the size of one name row, so the copy cannot run on into the next import's
        // name.
        line.add(names[import_index], sizeof(ImportName));
        line.add("\"");
    }
    line.add_hex_field(",\"rax\":", uint64_t(registers[REG_RAX]));
    line.add(",\"tid\":");
    line.add_signed(cached_tid);
    line.add_hex_field(",\"rdi\":", uint64_t(registers[REG_RDI]));
    line.add_hex_field(",\"rsi\":", uint64_t(registers[REG_RSI]));
    line.add("}\n");
    // Standard output is unbuffered, so no earlier stdio text waits for a flush here.
    write_all(line.text, line.length);
    // Skips exit handlers and stdio clean-up, which could wait for locks held by the interrupted
    // code.
    _exit(code);
}

} // namespace

void fault_install() {
    struct sigaction action = {};
    action.sa_sigaction = fault;
    sigemptyset(&action.sa_mask);
    // SA_SIGINFO supplies the fault address and registers that the handler reads. SA_NODEFER
    // leaves the signal unblocked while it runs, so a further fault of the same kind enters the
    // handler again.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    for (int signal : {SIGSEGV, SIGTRAP, SIGILL, SIGBUS, SIGFPE}) {
        if (sigaction(signal, &action, nullptr) != 0) {
            fail("cannot install diagnostic signal handler");
        }
    }
}
