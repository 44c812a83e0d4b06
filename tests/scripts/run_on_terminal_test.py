#!/usr/bin/python3
"""Runs the console on a terminal and checks what its last run shows.

usage: run_on_terminal_test.py [--fresh DIR] [--raw] SECONDS RUNS COMMAND...

COMMAND (scripts/run.sh, or wine.sh with the console) runs RUNS times in
this directory, each time with a pseudo-terminal of its own as its standard
input, output and error. Enter is pressed as a person would, once "Press
any key..." has been on the screen for two seconds. Wine's console takes a
key pressed before it has put the terminal in raw mode for another key:
with --raw (Wine on this machine), Enter also waits for raw mode, however
long Wine takes to set it. Runs before the last may build;
on the last, the screen must hold the console's own output and nothing
else: "Hello World!" and "Press any key...". What a run writes is read as a
terminal reads it (pyte), as Wine's console draws its text with cursor
movements. A run that takes longer than SECONDS is ended and fails.
--fresh DIR empties DIR first: a build directory whose Wine prefix the run
then makes.
"""
import argparse
import fcntl
import os
import pty
import select
import shutil
import signal
import struct
import sys
import termios
import time

import pyte

COLUMNS, LINES = 80, 100
PROMPT = "Press any key..."
PAUSE = 2
EXPECTED = ["Hello World!", "Press any key..."]


def screen_lines(screen):
    lines = [line.rstrip() for line in screen.display]
    while lines and not lines[-1]:
        lines.pop()
    return lines


def reads_raw(terminal):
    """Whether the program has taken the terminal out of line mode."""
    return not termios.tcgetattr(terminal)[3] & termios.ICANON


def run_on_terminal(command, seconds, raw):
    """Runs command in a new pseudo-terminal; returns its exit status (None
    when it ran out of time) and the lines of the screen it left."""
    pid, terminal = pty.fork()
    if pid == 0:
        try:
            os.execvp(command[0], command)
        finally:
            os._exit(127)
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", LINES, COLUMNS, 0, 0))
    screen = pyte.Screen(COLUMNS, LINES)
    stream = pyte.ByteStream(screen)
    typed = False
    prompted = None
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if (not typed and prompted is not None and time.monotonic() - prompted >= PAUSE
                and (not raw or reads_raw(terminal))):
            os.write(terminal, b"\r")  # the Enter key
            typed = True
        if left <= 0:
            os.killpg(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            os.close(terminal)
            return None, screen_lines(screen)
        # Raw mode shows in no output: while waiting for it, look again soon.
        ready, _, _ = select.select([terminal], [], [], min(left, 0.05 if prompted else PAUSE))
        if not ready:
            continue
        try:
            data = os.read(terminal, 4096)
        except OSError:  # EIO: every process on the terminal has closed it
            data = b""
        if not data:
            break
        stream.feed(data)
        if not typed and PROMPT in "\n".join(screen.display):
            prompted = time.monotonic()
    os.close(terminal)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), screen_lines(screen)


def failure(seconds, runs, command, raw):
    """Why command fails the check, or None when it passes."""
    for run in range(1, runs + 1):
        status, shown = run_on_terminal(command, seconds, raw)
        if status is None:
            return f"run {run} did not end within {seconds:g} seconds; its screen: {shown}"
        if status != 0:
            return f"run {run} exited with {status}; its screen: {shown}"
    if shown != EXPECTED:
        return f"run {runs}'s screen was {shown}, not {EXPECTED}"
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--fresh", metavar="DIR")
    parser.add_argument("--raw", action="store_true")
    parser.add_argument("seconds", type=float)
    parser.add_argument("runs", type=int)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    if args.fresh:
        shutil.rmtree(args.fresh, ignore_errors=True)
        os.makedirs(args.fresh)
    why = failure(args.seconds, args.runs, args.command, args.raw)
    name = " ".join(args.command)
    print(f"FAILED: {name}: {why}" if why else f"{name}: run {args.runs} showed the console's output alone")
    return 1 if why else 0


if __name__ == "__main__":
    sys.exit(main())
