"""check_build.py's findings as SARIF 2.1.0, for Visual Studio's SARIF
viewer and code-scanning services.

Every rule the checker can report is listed in tool.driver.rules, found or
not, with its meaning as --list-findings prints it and a help link to its
entry in docs/when-a-check-fails.md; each result names its rule by id and
index. A result's first location is its source line where the debug info
gives one, so that a viewer opens it; the last is the checked file itself,
with the instruction's address where the finding has one: an image's
virtual address, or an object's offset into its section.
"""
import os
import pathlib
import re
import urllib.parse

SCHEMA = "https://json.schemastore.org/sarif-2.1.0.json"
HELP = os.path.join("docs", "when-a-check-fails.md")


def help_document():
    """The checkout's docs/when-a-check-fails.md, found from this file up."""
    folder = os.path.dirname(os.path.abspath(__file__))
    while not os.path.isfile(os.path.join(folder, HELP)):
        if os.path.dirname(folder) == folder:
            raise FileNotFoundError(f"no {HELP} above {os.path.dirname(os.path.abspath(__file__))}")
        folder = os.path.dirname(folder)
    return os.path.join(folder, HELP)


def file_uri(path):
    """A file's URI; a Windows path, as a PDB built on Windows names its
    sources, stays one."""
    if re.match(r"^[A-Za-z]:[\\/]", path):
        return pathlib.PureWindowsPath(path).as_uri()
    if os.path.isabs(path):
        return pathlib.Path(path).as_uri()
    return urllib.parse.quote(path.replace("\\", "/"))


def binary_location(binary, path, address):
    location = {"artifactLocation": {"uri": file_uri(os.path.abspath(path))}}
    section = binary.section_at(address) if binary is not None and address is not None else None
    if section is not None:
        offset = address - section.address
        location["address"] = {"kind": "instruction", "fullyQualifiedName": f"{section.name}+{offset:#x}",
                               **({"relativeAddress": offset} if binary.is_object else {"absoluteAddress": address})}
    return {"physicalLocation": location}


def sarif_log(path, binary, findings, lines, rules, levels, problem):
    """The log of one run: findings (finding_report.Finding), lines
    {address: (source, line)}, rules {id: meaning} in the order listed,
    levels {id: SARIF level} for those not "error", and problem, the one
    line saying why the file could not be checked, or None."""
    index = {identifier: i for i, identifier in enumerate(rules)}
    help_uri = pathlib.Path(help_document()).as_uri()
    results = []
    for finding in findings:
        identifier, text = finding
        address = getattr(finding, "address", None)
        locations = []
        if address in lines:
            source, line = lines[address]
            locations.append({"physicalLocation": {"artifactLocation": {"uri": file_uri(source)},
                                                   "region": {"startLine": line}}})
        locations.append(binary_location(binary, path, address))
        results.append({"ruleId": identifier, "ruleIndex": index[identifier],
                        "level": levels.get(identifier, "error"), "message": {"text": text},
                        "locations": locations})
    run = {
        "tool": {"driver": {
            "name": "check-build",
            "informationUri": help_uri,
            "rules": [{"id": identifier, "shortDescription": {"text": meaning},
                       "helpUri": f"{help_uri}#{identifier}",
                       "defaultConfiguration": {"level": levels.get(identifier, "error")}}
                      for identifier, meaning in rules.items()],
        }},
        "invocations": [{"executionSuccessful": problem is None}],
        "results": results,
    }
    if problem is not None:
        run["invocations"][0]["toolExecutionNotifications"] = [{"level": "error", "message": {"text": problem}}]
    return {"$schema": SCHEMA, "version": "2.1.0", "runs": [run]}
