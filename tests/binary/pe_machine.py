"""The machine a Windows image is built for, as the checks of PE images judge
it: the build names it with --machine, by Windows's names for the processor
(CMAKE_SYSTEM_PROCESSOR of the toolchain files), and the image's file header
and optional-header format must match. Findings:
  machine  the file header names another machine.
  pe32     the optional header is not the machine's format: PE32 for x86,
           PE32+ for AMD64.
"""

# name: (file header machine, optional header magic, format)
MACHINES = {
    "x86": (0x14C, 0x10B, "PE32"),
    "AMD64": (0x8664, 0x20B, "PE32+"),
}


def add_machine_argument(parser):
    parser.add_argument("--machine", choices=sorted(MACHINES), required=True,
                        help="the machine the build targets")


def describe(machine):
    return f"{machine} {MACHINES[machine][2]}"


def check_machine(pe, machine):
    number, magic, form = MACHINES[machine]
    findings = []
    if pe.FILE_HEADER.Machine != number:
        findings.append(("machine", f"machine {pe.FILE_HEADER.Machine:#x}, not {machine} ({number:#x})"))
    if pe.OPTIONAL_HEADER.Magic != magic:
        findings.append(("pe32", f"optional header magic {pe.OPTIONAL_HEADER.Magic:#x}, not {form} ({magic:#x})"))
    return findings
