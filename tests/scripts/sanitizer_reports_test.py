#!/usr/bin/env python3
"""The sanitizer report reader judges each report by the top frame of its stacks: a library we
only call on top is counted, our code on top fails the run, wherever the other frames lie."""
import os
import subprocess
import sys
import tempfile
import unittest

READER = sys.argv.pop(1)

LVP = "/usr/lib/x86_64-linux-gnu/libvulkan_lvp.so"
LAYER = "/usr/lib/x86_64-linux-gnu/libVkLayer_khronos_validation.so"
TSAN_FREE = ("free ../../../../src/libsanitizer/tsan/tsan_interceptors_posix.cpp:711 "
             "(libtsan.so.2+0x47e68)")


def race(first, second):
    """A data race between two accesses, each given as its frames below the access line."""
    lines = ["==================",
             "WARNING: ThreadSanitizer: data race (pid=4242)",
             "  Write of size 8 at 0x7b0400000010 by thread T2:"]
    lines += [f"    #{i} {frame}" for i, frame in enumerate(first)]
    lines += ["", "  Previous read of size 8 at 0x7b0400000010 by thread T1:"]
    lines += [f"    #{i} {frame}" for i, frame in enumerate(second)]
    lines += ["", "  Thread T2 (tid=4250, running) created by main thread at:",
              "    #0 pthread_create ../../../../src/libsanitizer/tsan/tsan_interceptors_posix.cpp"
              ":1001 (libtsan.so.2+0x5ad75)",
              "    #1 <null> <null> (libvulkan_lvp.so+0x2f1a0)",
              "    #2 Vulkan::Instance::Instance() {build}/../video_core/vk_instance.cpp:40 "
              "(libkel-gpu.so+0x1234)",
              "", "SUMMARY: ThreadSanitizer: data race (libvulkan_lvp.so+0x1234)",
              "=================="]
    return "\n".join(lines) + "\n"


def leak(frames):
    lines = ["", "==4242==ERROR: LeakSanitizer: detected memory leaks", "",
             "Direct leak of 64 byte(s) in 1 object(s) allocated from:",
             "    #0 0x7f1e2a8b69cf in __interceptor_malloc ../../../../src/libsanitizer/asan/"
             "asan_malloc_linux.cpp:69"]
    lines += [f"    #{i + 1} 0x7f1e2a000{i:03x} {frame}" for i, frame in enumerate(frames)]
    lines += ["", "SUMMARY: AddressSanitizer: 64 byte(s) leaked in 1 allocation(s)."]
    return "\n".join(lines) + "\n"


LVP_FRAME = "<null> <null> (libvulkan_lvp.so+0x9abc)"
LAYER_FRAME = "<null> <null> (libVkLayer_khronos_validation.so+0x51f0)"
OUR_CALLBACK = ("Vulkan::CommandMemory::Allocate(void*, unsigned long, unsigned long) "
                "/src/video_core/renderer_vulkan/vk_command_memory.cpp:120 (libkel-gpu.so+0x5678)")
OUR_CALLER = ("Vulkan::Scheduler::~Scheduler() /src/video_core/renderer_vulkan/vk_scheduler.cpp:88 "
              "(libkel-gpu.so+0x7777)")


class ReportReader(unittest.TestCase):
    def judge(self, logs):
        with tempfile.TemporaryDirectory() as folder:
            build = os.path.join(folder, "build")
            os.makedirs(os.path.join(folder, "logs"))
            for name, text in logs.items():
                with open(os.path.join(folder, "logs", name), "w") as log:
                    log.write(text.replace("{build}", build))
            run = subprocess.run([sys.executable, READER, os.path.join(folder, "logs"), build],
                                 capture_output=True, text=True, check=False)
            return run.returncode, run.stdout

    def test_each_report_is_judged_by_its_top_frames(self):
        cases = [
            # Both accesses inside the driver, below the interceptor it called; our code only
            # further down one stack and in the thread's creation.
            ("driver on both sides", race([TSAN_FREE, LVP_FRAME, OUR_CALLER],
                                          [TSAN_FREE, LAYER_FRAME]), 0),
            # Our allocation callback on top of one access, called from the driver: the frames
            # below it name the driver's module, and that must not hide it.
            ("our callback called by the driver", race([TSAN_FREE, LVP_FRAME],
                                                       [OUR_CALLBACK, LVP_FRAME]), 1),
            ("a leak inside the driver", leak([f"({LVP}+0x1234)"]), 0),
            ("a leak of ours under the driver", leak([f"in {OUR_CALLBACK.split(' (')[0]}",
                                                     f"({LVP}+0x1234)"]), 1),
            ("a leak in the layer, called from our code",
             leak([f"({LAYER}+0x51f0)", f"in {OUR_CALLER.split(' (')[0]}"]), 0),
        ]
        for what, text, failing in cases:
            with self.subTest(what):
                code, out = self.judge({"report.kel_test.4242": text})
                self.assertEqual(code, failing, out)
                self.assertEqual("OUR CODE on top" in out, bool(failing), out)
                counted = "Reports with our code on top: 1" if failing else \
                    "Reports with third-party code on top: 1"
                self.assertIn(counted, out)

    def test_matched_suppressions_are_summed_over_processes(self):
        used = ("ThreadSanitizer: Matched 3 suppressions (pid=4242):\n"
                "3 called_from_lib:libtbb.so.12\n")
        code, out = self.judge({"report.a.1": used, "report.b.2": used.replace("3", "2")})
        self.assertEqual(code, 0, out)
        self.assertIn("Suppressions matched: 5", out)
        self.assertRegex(out, r"\n\s+5\s+called_from_lib:libtbb\.so\.12")


if __name__ == "__main__":
    unittest.main()
