"""Runs a Linux program for a Windows test program under Wine, which can
neither read a Linux child's pipes, learn its exit status nor end it.
Usage: wine_child.py OUTPUT LIFELINE PROGRAM [ARG...]
The program's standard output goes to the file OUTPUT, followed by one line
"ORVANE-CHILD-EXIT <status>" when it ends. The program is ended (SIGTERM)
when the file LIFELINE is removed or the Windows program that started this
one ends."""

import os
import subprocess
import sys
import time


def main():
    output, lifeline, program = sys.argv[1], sys.argv[2], sys.argv[3:]
    parent = os.getppid()
    with open(output, "ab", buffering=0) as out:
        child = subprocess.Popen(program, stdin=subprocess.DEVNULL, stdout=out)
        while child.poll() is None:
            if not os.path.exists(lifeline) or os.getppid() != parent:
                child.terminate()
                try:
                    child.wait(5)
                except subprocess.TimeoutExpired:
                    child.kill()
                break
            time.sleep(0.05)
        out.write(b"ORVANE-CHILD-EXIT %d\n" % child.wait())


if __name__ == "__main__":
    main()
