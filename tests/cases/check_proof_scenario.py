#!/usr/bin/python3
"""Checks that a proof's statement of the console's scenario is the scenario.

The proof of a driver's calls (tests/proof/port_table_caller.c) states the
console's scenario again, as C with the results and entries it asserts: a
proof states its own claims. This check reads its function PortTableScenario
and compares, call by call, the routine, the arguments and the asserted
result with TESTBED_SCENARIO, and the entries it asserts once the insertions
are done with TESTBED_SCENARIO_TABLE, both handed over by the build.

Usage: check_proof_scenario.py FILE|- --calls CALL... --table S,E,I...
  CALL: ROUTINE(ARGUMENTS) or ROUTINE(ARGUMENTS)=RESULT, as TESTBED_SCENARIO.
Exit status 0 when they agree; 1, naming the first difference, otherwise.
"""
import argparse
import re
import sys

CALL = re.compile(r"\b(RangeTable\w+)\(table(?:,\s*([^)]*))?\)")
RESULT = re.compile(r"\bresult == (-?\w+)")
ENTRY = re.compile(r"table->Entries\[(\d+)\]\.Start == (\w+) && table->Entries\[\1\]\.End == (\w+) &&"
                   r"\s*table->Entries\[\1\]\.Id == (\w+)")


def number(text, defines):
    text = defines.get(text, text)
    return int(text, 0)


def stated_scenario(source):
    """The calls of PortTableScenario with the results asserted after them,
    and the entries asserted before its first lookup, by slot."""
    defines = dict(re.findall(r"^#define (\w+) (\S+)$", source, re.M))
    body = re.search(r"\bvoid PortTableScenario\(void\)\s*\{(.*?)^\}", source, re.S | re.M)
    if body is None:
        raise SystemExit("no function PortTableScenario")
    text = body.group(1)
    calls = []
    matches = list(CALL.finditer(text))
    for i, m in enumerate(matches):
        arguments = tuple(number(a.strip(), defines) for a in m.group(2).split(",")) if m.group(2) else ()
        following = text[m.end(): matches[i + 1].start() if i + 1 < len(matches) else len(text)]
        result = RESULT.search(following)
        calls.append((m.group(1), arguments, number(result.group(1), defines) if result else None))
    first_find = next((m.start() for m in matches if m.group(1) == "RangeTableFind"), len(text))
    entries = {}
    for m in ENTRY.finditer(re.sub(r"\s+", " ", text[:first_find])):
        entries[int(m.group(1))] = tuple(number(v, defines) for v in m.group(2, 3, 4))
    return calls, entries


def scenario_call(text):
    m = re.fullmatch(r"(\w+)\(([0-9,]+)\)(?:=(-?[0-9]+))?", text)
    if m is None:
        raise argparse.ArgumentTypeError(f"{text!r} is not ROUTINE(ARGUMENTS)[=RESULT]")
    return m.group(1), tuple(int(a) for a in m.group(2).split(",")), int(m.group(3)) if m.group(3) else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file")
    parser.add_argument("--calls", nargs="+", type=scenario_call, required=True)
    parser.add_argument("--table", nargs="+", required=True, metavar="S,E,I")
    args = parser.parse_args()
    source = sys.stdin.read() if args.file == "-" else open(args.file).read()
    calls, entries = stated_scenario(source)
    for i, expected in enumerate(args.calls):
        stated = calls[i] if i < len(calls) else None
        if stated != expected:
            print(f"{args.file}: scenario call {i + 1}: the proof states {stated}, the scenario {expected}")
            return 1
    table = {i: tuple(int(v) for v in slot.split(",")) for i, slot in enumerate(args.table)}
    if entries != table:
        print(f"{args.file}: the table after the insertions: the proof states {entries}, the scenario {table}")
        return 1
    print(f"{args.file}: states the scenario's {len(args.calls)} calls and its table of {len(table)} entries")
    return 0


if __name__ == "__main__":
    sys.exit(main())
