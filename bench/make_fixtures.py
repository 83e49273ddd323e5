#!/usr/bin/env python3
"""Makes the benchmark fixtures (for bench/run.sh and bench/windows.sh)
under the directory given as argument.

  found199/  199 entries, every PCBOARD.DAT present
  miss20/    199 entries, entries 5, 15, ..., 195 missing (20 misses),
             with stdin.bin holding a byte per miss and more
  miss199/   199 entries, none present (199 misses)
  long/      199 entries of 100 to 300 characters, all present
  one/       1 entry, present
"""
import os
import sys

root = sys.argv[1]


def make(name, entries, missing=(), keys=64):
    base = os.path.join(root, name)
    os.makedirs(base, exist_ok=True)
    lines = []
    for i, entry in enumerate(entries, start=1):
        lines.append(entry)
        directory = os.path.join(base, *[p for p in entry.split("\\") if p])
        os.makedirs(directory, exist_ok=True)
        if i not in missing:
            open(os.path.join(directory, "PCBOARD.DAT"), "wb").close()
    with open(os.path.join(base, "DATWATCH.LOC"), "wb") as f:
        f.write(b"".join(l.encode() + b"\r\n" for l in lines))
    with open(os.path.join(base, "stdin.bin"), "wb") as f:
        f.write(b"k" * keys)


short = ["NODE%03d\\" % i for i in range(1, 200)]
make("found199", short)
make("miss20", short, missing=set(range(5, 200, 10)))
make("miss199", short, missing=set(range(1, 200)), keys=256)
make("one", short[:1])

long_entries = []
for i in range(1, 200):
    length = 100 + (i * 37) % 201          # 100 .. 300 characters
    head = "L%03d" % i
    rest = length - len(head) - 2          # two backslashes
    first = rest // 2
    long_entries.append(head + "a" * first + "\\" + "b" * (rest - first) + "\\")
make("long", long_entries)
