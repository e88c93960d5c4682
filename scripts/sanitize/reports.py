#!/usr/bin/env python3
"""Reads the sanitizer logs of one run and judges every report in them.

    reports.py <log folder> <build folder>

Each process writes its own log (report.<program>.<pid>). A report "has our code on top" when
the first frame of a stack that names where it happened (an access of a race, the allocation of
a leak, the call of any other report), after the sanitizer's own interceptors and the C and C++
run-time libraries, is code we build: a frame with a source file (only our own code is built with
debugging information here) or one in a module of the build folder. Such a report fails the run.
Reports with our code on top are printed whole; the others are counted by kind, program and top
frame, and stay whole in their logs. Matched suppressions are listed at the end with how often
each matched.
"""
import collections
import os
import re
import sys

START = [
    (re.compile(r"^WARNING: ThreadSanitizer: (.+?)(?: \(pid=\d+\))?\s*$"), None),
    (re.compile(r"^==\d+==ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer): "
                r"(?!detected memory leaks)(\S+)"), None),
    (re.compile(r"^(Direct|Indirect) leak of \d+ byte"), "leak"),
    (re.compile(r"^\S+:\d+:\d+: runtime error: (.*)$"), "undefined behaviour"),
    (re.compile(r"^(?:==\d+==)?(?:ThreadSanitizer|AddressSanitizer): CHECK failed"), "CHECK failed"),
]
FRAME = re.compile(r"^\s*#\d+ (?:0x[0-9a-f]+ )?(?:in )?(?P<rest>.*)$")
MODULE = re.compile(r" ?\(([^()]*?)\+0x[0-9a-f]+\)$")
SOURCE = re.compile(r"(?:^| )(\S+:\d+(?::\d+)?)$")
# The stacks of a report that say where it happened; thread creation and the locations of
# memory (heap blocks, mutexes) are context.
TSAN_STACK = re.compile(r"^  (?:(?:Previous )?(?:[Aa]tomic )?(?:[Rr]ead|[Ww]rite) of size"
                        r"|Mutex \S+ acquired here)")
RUNTIME = re.compile(r"lib(?:t|a|ub|l)san\.so|libsanitizer/|/sanitizer_common/")
PLUMBING = re.compile(r"(?:^|/)(?:libc\.so|libstdc\+\+\.so|libgcc_s\.so|libm\.so|ld-linux|"
                      r"libpthread\.so)")


class Report:
    def __init__(self, path, kind):
        self.path = path
        self.kind = kind
        self.lines = []


def frame_of(line):
    """(function, source file, module) of one stack-frame line, or None."""
    match = FRAME.match(line)
    if match is None:
        return None
    rest = match.group("rest").strip()
    module = source = ""
    found = MODULE.search(rest)
    if found:
        module, rest = found.group(1), rest[:found.start()].strip()
    found = SOURCE.search(rest)
    if found:
        source, rest = found.group(1), rest[:found.start()].strip()
    rest = rest.removesuffix(" <null>").strip()
    return ("" if rest == "<null>" else rest), source, module


def is_ours(frame, build, third_party):
    func, source, module = frame
    if source:
        return "libsanitizer" not in source
    if module.startswith(build) and not third_party.search(module):
        return True
    return False


def top_frames(report):
    """The top frame, past the run-time layers, of each stack that says where it happened."""
    stacks = []
    want = any(TSAN_STACK.match(line) for line in report.lines)
    taking = not want
    current = None
    for line in report.lines[1:]:
        if want and TSAN_STACK.match(line):
            taking = True
            current = None
            continue
        frame = frame_of(line) if line.lstrip().startswith("#") else None
        if frame is None:
            if current is not None:
                stacks.append(current)
                current = None
                if not want:
                    break
                taking = False
            continue
        if not taking:
            continue
        if current is None:
            current = []
        current.append(frame)
    if current is not None:
        stacks.append(current)
    tops = []
    for stack in stacks:
        inner = [f for f in stack
                 if not RUNTIME.search(f[1] + " " + f[2]) and not PLUMBING.search(f[2])]
        tops.append((inner or stack)[0])
    return tops


def read_reports(path):
    reports = []
    suppressions = []
    current = None
    in_supp = False
    with open(path, errors="replace") as log:
        for raw in log:
            line = raw.rstrip("\n")
            if in_supp and line.split()[:1] == ["count"]:
                continue
            if in_supp:
                match = re.match(r"^\s*(\d+)(?:\s+\d+)?\s+(\S+)\s*$", line)
                if match:
                    suppressions.append((match.group(2), int(match.group(1))))
                    continue
                in_supp = False
            if line.startswith("Suppressions used:") or re.match(
                    r"^ThreadSanitizer: Matched \d+ suppressions", line):
                in_supp = True
                current = None
                continue
            started = False
            for pattern, kind in START:
                match = pattern.match(line)
                if match:
                    current = Report(path, kind or " ".join(g for g in match.groups() if g))
                    reports.append(current)
                    started = True
                    break
            if started:
                current.lines.append(line)
                continue
            if current is None:
                continue
            if line.startswith("-----"):
                continue
            if line.startswith("==================") or line.startswith("SUMMARY:"):
                current.lines.append(line)
                current = None
                continue
            current.lines.append(line)
    return reports, suppressions


def main():
    logs, build = sys.argv[1], os.path.realpath(sys.argv[2])
    # Libraries unpacked into the build folder and copied beside our programs are not ours.
    third_party = re.compile(r"/root/usr/|libfdk-aac")
    ours = collections.Counter()
    theirs = collections.Counter()
    matched = collections.Counter()
    names = sorted(os.listdir(logs)) if os.path.isdir(logs) else []
    for name in names:
        path = os.path.join(logs, name)
        program = name.split(".")[1] if name.count(".") >= 2 else name
        reports, suppressions = read_reports(path)
        for template, count in suppressions:
            matched[template] += count
        for report in reports:
            tops = top_frames(report)
            mine = any(is_ours(top, build, third_party) for top in tops)
            where = "; ".join(top[0] or os.path.basename(top[2]) or "?" for top in tops) or "?"
            key = (report.kind, program, where)
            (ours if mine else theirs)[key] += 1
            # Reports of ours are printed whole; those of the libraries we only call are counted
            # below and stay whole in their logs.
            if mine:
                print(f"== {name}: {report.kind}, OUR CODE on top ({where})")
                print("\n".join(report.lines))
                print()
    for title, table in (("Reports with our code on top", ours),
                         ("Reports with third-party code on top", theirs)):
        print(f"== {title}: {sum(table.values())}")
        for (kind, program, where), count in sorted(table.items()):
            print(f"  {count:6d}  {kind}  [{program}]  {where}")
    print(f"== Suppressions matched: {sum(matched.values())}")
    for template, count in sorted(matched.items()):
        print(f"  {count:6d}  {template}")
    return 1 if ours else 0


if __name__ == "__main__":
    sys.exit(main())
