/*
 * Writes one CSV row per call, describing the time since the call before it. The counters are
 * running totals, so each row is made by subtracting the totals kept from the previous call; the
 * first call has nothing to subtract from and only records a baseline. All state lives in one
 * function-local Capture, which opens the file and writes the header when it is built. That state
 * is used without a lock, so calls must not overlap. Header text, column tables and print order
 * have to stay in step.
 */
#include <cstdio>
#include <memory>
#include <cstdlib>

#include "common/perf.h"

namespace Common::Perf {
namespace {

constexpr std::size_t CsvBufferSize = 0x40000;
// Just under a second and compared with >, so a gap of exactly 1,000,000,000 ns already flushes.
constexpr u64 FlushIntervalNs = 999'999'999;
constexpr double NsPerMs = 1'000'000.0;

// Fixed columns after frame, present_ms, draws and dispatches, with the counter behind each.
struct FixedColumn {
    Counter counter;
    // True prints the delta as milliseconds with six decimals, false as a plain integer.
    bool nanoseconds;
};
// The order must match the names that follow dispatches in FixedHeader, because values are written
// purely by position. A new entry needs its name there and a larger array size.
constexpr std::array<FixedColumn, 18> FixedColumns{{
    {Counter::ShaderCompileNs, true},   // shader_compile_ms
    {Counter::PipelineStallNs, true},   // pipeline_stall_ms
    {Counter::GpuWaitNs, true},         // gpu_wait_ms
    {Counter::ReadbackStallNs, true},   // readback_stall_ms
    {Counter::ImageCreates, false},     // new_images
    {Counter::PipelineSkips, false},    // pipeline_skips
    {Counter::BufferUploadNs, true},    // buffer_upload_ms
    {Counter::ImageRefreshNs, true},    // image_refresh_ms
    {Counter::ProtectNs, true},         // page_protect_ms
    {Counter::PipelineCreateNs, true},  // pipeline_compile_ms
    {Counter::ShaderCompiles, false},   // shader_compiles
    {Counter::PipelineCreates, false},  // pipelines_created
    {Counter::BufferUploadBytes, false},
    {Counter::ImageUploadBytes, false},
    {Counter::FaultReads, false},
    {Counter::FaultWrites, false},
    {Counter::GpuBusyNs, true},  // command_processor_ms
    {Counter::GpuSpinNs, true},  // command_spin_ms
}};

constexpr const char* FixedHeader =
    "frame,present_ms,draws,dispatches,shader_compile_ms,pipeline_stall_ms,gpu_wait_ms,"
    "readback_stall_ms,new_images,pipeline_skips,buffer_upload_ms,image_refresh_ms,page_protect_ms,"
    "pipeline_compile_ms,shader_compiles,pipelines_created,buffer_upload_bytes,image_upload_bytes,"
    "fault_reads,fault_writes,command_processor_ms,command_spin_ms";

struct Capture {
    Capture() {
        // Read once, when the first call builds the static object. An unset or empty variable
        // leaves file null, which turns every later call into an early return.
        const char* path = std::getenv("BRINHOST_FRAME_CSV");
        if (!path || path[0] == '\0') {
            return;
        }
        // Truncates whatever an earlier run left at this path. A failed open disables the capture
        // just like a missing variable.
        file = std::fopen(path, "wb");
        if (!file) {
            return;
        }
        // With no buffer of its own, the C library keeps only the size of its default one and
        // writes every few rows, part lines included.
        buffer = std::make_unique<char[]>(CsvBufferSize);
        // Has to come before the first output, since a stream's buffer may only be set while the
        // stream is still unused.
        std::setvbuf(file, buffer.get(), _IOFBF, CsvBufferSize);
        std::fputs(FixedHeader, file);
        for (const FrameCsvField& field : FrameCsvDetails) {
            std::fprintf(file, ",%s", field.name);
        }
        std::fputs(",gpu_profile_enabled\n", file);
    }

    ~Capture() {
        // Closing writes out the rows still in the buffer; a process that ends without running
        // static destructors loses those since the last flush.
        if (file) {
            std::fclose(file);
        }
    }

    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::unique_ptr<char[]> buffer; // outlives the stream, which the destructor closes first
    std::FILE* file = nullptr;
    // Time of the previous call; 0 doubles as the mark that there has been none.
    u64 last = 0;
    u64 index = 0;
    std::array<u64, FixedColumns.size()> previous{};
    std::array<u64, FrameCsvDetails.size()> detail_previous{};
    u64 last_flush = 0;
};

} // namespace

void CaptureFrameCsv(float draws_per_frame, float dispatches_per_frame) {
    static Capture capture;
    if (!capture.file) {
        return;
    }
    std::FILE* const file = capture.file;
    const u64 now = NowNs();
    const bool have_previous = capture.last != 0;

    // One sample serves both as the end of this row and as the start of the next, so counts added
    // while the row is being printed show up in the next row instead of being lost.
    std::array<u64, FixedColumns.size()> totals;
    for (std::size_t i = 0; i < FixedColumns.size(); ++i) {
        totals[i] = Total(FixedColumns[i].counter);
    }
    if (have_previous) {
        // Incremented before printing, so the first row is frame 1. A gap of 16,666,667 ns prints
        // as 16.666667.
        ++capture.index;
        std::fprintf(file, "%llu,%.6f,%.1f,%.1f", static_cast<unsigned long long>(capture.index),
                     static_cast<double>(now - capture.last) / NsPerMs,
                     static_cast<double>(draws_per_frame), static_cast<double>(dispatches_per_frame));
        for (std::size_t i = 0; i < FixedColumns.size(); ++i) {
            // Unsigned subtraction: it relies on totals that do not go down, as a smaller one
            // would wrap to a huge value.
            const u64 delta = totals[i] - capture.previous[i];
            if (FixedColumns[i].nanoseconds) {
                std::fprintf(file, ",%.6f", static_cast<double>(delta) / NsPerMs);
            } else {
                std::fprintf(file, ",%llu", static_cast<unsigned long long>(delta));
            }
        }
    }
    // Also done on the first call, where it sets the baseline without printing.
    capture.previous = totals;

    for (std::size_t i = 0; i < FrameCsvDetails.size(); ++i) {
        // Sampled even when no row is printed, for the same baseline. Each value is stored after
        // its own delta is taken, so the sample must not be read a second time.
        const u64 total = Total(FrameCsvDetails[i].counter);
        if (have_previous) {
            const u64 delta = total - capture.detail_previous[i];
            if (FrameCsvDetails[i].nanoseconds) {
                std::fprintf(file, ",%.6f", static_cast<double>(delta) / NsPerMs);
            } else {
                std::fprintf(file, ",%llu", static_cast<unsigned long long>(delta));
            }
        }
        capture.detail_previous[i] = total;
    }

    if (have_previous) {
        // Last column and end of the row; a nonzero setting of whatever size is written as 1.
        std::fprintf(file, ",%d\n", GetTuning().gpu_profile.load(std::memory_order_relaxed) != 0 ? 1 : 0);
    }
    capture.last = now;
    // Limits how many rows a crash can lose without paying for a write on each frame. last_flush
    // starts at 0, so the header normally goes out early.
    if (now - capture.last_flush > FlushIntervalNs) {
        std::fflush(file);
        capture.last_flush = now;
    }
}

} // namespace Common::Perf
