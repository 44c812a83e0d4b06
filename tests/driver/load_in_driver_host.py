#!/usr/bin/python3
"""Loads the example driver in Wine's driver host and checks what it reports.

The driver is installed as a kernel service in a Wine prefix of its own,
started, stopped and deleted again, all in one Wine session with the debug
channel on that shows DbgPrint. What DriverEntry and DriverUnload print must
be, line for line, the insertions, lookups and results below: the driver's
table is the routines' work, so a wrong result of the routines, or of the
driver's use of them, shows here as a wrong line.

Usage: load_in_driver_host.py --timeout SECONDS DRIVER HOST_DIR -- WINE...
  SECONDS: how long the Wine session may take; the build sets it.
  DRIVER: the driver image (.sys).
  HOST_DIR: a directory for the prefix, the driver's copy and the logs.
  WINE: guest/wine.sh with its options (word width, the prefix to copy),
    without its directory.
Exit status 0 when the driver loads, reports as expected and stops; 77
(skipped) when wine.sh cannot start Wine on this machine; 1 otherwise.
The Wine server the test starts is stopped before it exits.
"""
import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys

SKIPPED = 77

# What the example driver prints, in order: the table it builds holds the
# serial and parallel ports, sorted, whatever order they are inserted in.
EXPECTED = [
    "example_driver: insert 0x3f8+8 -> 0",    # COM1 into the empty table
    "example_driver: insert 0x2f8+8 -> 0",    # COM2 sorts before it
    "example_driver: insert 0x378+8 -> 1",    # LPT1 between the two
    "example_driver: insert 0x400+0 -> -1",   # no ports: not a valid range
    "example_driver: find 0x3fd -> 2",        # inside COM1, now last
    "example_driver: find 0x2f8 -> 0",        # COM2's first port
    "example_driver: find 0x380 -> -1",       # one past LPT1's last port
    "example_driver: unload with 3 ranges",   # the refused range is not kept
]

# Wine writes DbgPrint's text on its debugstr channel after the component
# and level it was given.
DBGPRINT = re.compile(r":debugstr:\S+ [0-9a-f]+:[0-9a-f]+: (.*)$")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--timeout", type=int, required=True)
    parser.add_argument("driver")
    parser.add_argument("host_dir")
    parser.add_argument("wine", nargs="+")
    args = parser.parse_args()
    wine = args.wine
    host_dir = os.path.abspath(args.host_dir)
    os.makedirs(host_dir, exist_ok=True)

    # A server left by an interrupted run would keep its own debug channels.
    stopped = subprocess.run([*wine, "--server", host_dir, "-k"], capture_output=True, text=True)
    if stopped.returncode == SKIPPED:
        sys.stderr.write(stopped.stderr)
        return SKIPPED

    # The service takes the driver's name. The batch file names the copy by
    # its own folder, so no path of the build's passes through a command line.
    service = os.path.splitext(os.path.basename(args.driver))[0]
    shutil.copyfile(args.driver, os.path.join(host_dir, service + ".sys"))
    script = os.path.join(host_dir, "load.cmd")
    with open(script, "w", newline="\r\n") as f:
        f.write("@echo off\n"
                f'sc create {service} type= kernel binPath= "%~dp0{service}.sys"\n'
                f"sc start {service}\n"
                f"sc stop {service}\n"
                f"sc delete {service}\n")

    # The driver host inherits the session's standard error and outlives the
    # batch file until the server stops, so the logs go to files, not pipes.
    out_path = os.path.join(host_dir, "sc.log")
    err_path = os.path.join(host_dir, "wine.log")
    try:
        with open(out_path, "w") as out, open(err_path, "w") as err:
            run = subprocess.run([*wine, "--debug", "+debugstr", host_dir, "cmd", "/c", "load.cmd"],
                                 cwd=host_dir, stdout=out, stderr=err, timeout=args.timeout)
    except subprocess.TimeoutExpired:
        print(f"{args.driver}: the Wine session did not end within {args.timeout} s; Wine's log: {err_path}")
        return 1
    finally:
        subprocess.run([*wine, "--server", host_dir, "-k"], capture_output=True)
    sc_output = pathlib.Path(out_path).read_text(errors="replace")
    wine_log = pathlib.Path(err_path).read_text(errors="replace")
    if run.returncode == SKIPPED:
        sys.stderr.write(wine_log)
        return SKIPPED

    failures = []
    if run.returncode != 0:
        failures.append(f"the batch file ended with status {run.returncode}")
    if "FAILED" in sc_output:
        failures.append("sc reported a failure")
    states = re.findall(r"STATE\s*:\s*\d+\s+(\w+)", sc_output)
    if states != ["RUNNING", "STOPPED"]:
        failures.append(f"the service went through {states}, not RUNNING then STOPPED")
    reported = [m.group(1).rstrip() for m in map(DBGPRINT.search, wine_log.splitlines()) if m]
    if reported != EXPECTED:
        failures.append("the driver reported:\n  " + "\n  ".join(reported or ["nothing"])
                        + "\nnot:\n  " + "\n  ".join(EXPECTED))
    if failures:
        print(f"{args.driver}: " + "\n".join(failures))
        print(f"sc's output ({out_path}):\n{sc_output}")
        print(f"Wine's log: {err_path}")
        return 1
    print(f"{args.driver}: loaded as kernel service {service}; DriverEntry and DriverUnload "
          f"reported the {len(EXPECTED)} expected lines; the service stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
