#!/usr/bin/env python3
"""Starts the desktop client in a run directory on the current display and
prints its start-up-to-page time, the idle CPU of the client and its helper
processes, and their total PSS.

    measure.py PROGRAM RUN_DIR [IDLE_SECONDS]

RUN_DIR holds the start pages; the page writes "shown.txt" (through its page
function export_ctrl, into the page-data folder under RUN_DIR/data) once its
first frame is painted. As root the client is started with --no-sandbox."""
import os
import subprocess
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command name, or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None


def tree(root):
    """The process root and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        fields = stat_fields(entry) if entry.isdigit() else None
        if fields:
            children.setdefault(int(fields[1]), []).append(int(entry))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def cpu_ticks(pids):
    total = 0
    for pid in pids:
        fields = stat_fields(pid)
        if fields:
            total += int(fields[11]) + int(fields[12])  # utime, stime
    return total


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def main():
    program, run_dir = sys.argv[1], sys.argv[2]
    idle = float(sys.argv[3]) if len(sys.argv) > 3 else 10.0
    data = os.path.join(run_dir, "data")
    mark = os.path.join(data, "orvale", "page", "shown.txt")
    if os.path.exists(mark):
        os.remove(mark)
    start = time.monotonic()
    args = [program] + (["--no-sandbox"] if os.geteuid() == 0 else [])
    proc = subprocess.Popen(args, cwd=run_dir, env=dict(os.environ, XDG_DATA_HOME=data),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while not os.path.exists(mark):
            if proc.poll() is not None:
                print("desktop: the client ended before its page showed", file=sys.stderr)
                return 1
            if time.monotonic() - start > 120:
                print("desktop: no page after 120 s", file=sys.stderr)
                return 1
            time.sleep(0.05)
        shown = time.monotonic() - start
        time.sleep(3)  # let the page settle
        pids = tree(proc.pid)
        before, t0 = cpu_ticks(pids), time.monotonic()
        time.sleep(idle)
        pids = tree(proc.pid)
        used = (cpu_ticks(pids) - before) / TICK
        elapsed = time.monotonic() - t0
        pss = pss_kib(pids)
        if os.environ.get("PSS_DETAIL"):
            for pid in pids:
                with open(f"/proc/{pid}/cmdline") as f:
                    cmd = f.read().replace("\0", " ")[:90]
                print(f"  {pss_kib([pid]) / 1024:6.0f} MB  {cmd}")
        print(f"start-up to page: {shown:.2f} s (target < 3 s)")
        print(f"idle CPU over {elapsed:.0f} s: {100 * used / elapsed:.1f} % of one core, "
              f"{len(pids)} processes (target < 2 %)")
        print(f"total PSS: {pss / 1024:.0f} MB (target < 300 MB)")
        return 0
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


if __name__ == "__main__":
    sys.exit(main())
