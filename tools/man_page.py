#!/usr/bin/env python3
"""A program's man page, from the program itself and one file of sections.

The NAME, SYNOPSIS, DESCRIPTION, COMMANDS and OPTIONS sections come from the
program's --help and every command's (and a group's commands') --help, so
that the page and the help cannot disagree; the sections the help does not
hold (ENVIRONMENT, FILES, EXIT STATUS, EVENTS, EXAMPLES, SEE ALSO, and more
DESCRIPTION) come from SECTIONS, written in roff. Paths in them are
@PLACEHOLDERS@ filled in when the page is installed.

  man_page.py PROGRAM NAME SUMMARY SECTIONS OUTPUT
"""
import datetime
import os
import re
import subprocess
import sys


def run_help(program, words):
    result = subprocess.run([program, *words, "--help"], capture_output=True, text=True,
                            check=True, timeout=60)
    return result.stdout


class Help:
    """One --help text: what it says, its usage, positionals, options, commands."""

    def __init__(self, text, name):
        self.description, self.usage = [], ""
        self.blocks = {"Positionals": [], "Options": [], "Subcommands": []}
        block = None
        for line in text.splitlines():
            if line.startswith("Usage: "):
                # The program as it is installed, not by the path it was run from.
                self.usage = re.sub(r"^Usage: \S*?" + re.escape(name) + " ", name + " ",
                                    line)
                block = "usage"
            elif line.rstrip(":") in self.blocks and line.endswith(":"):
                block = line.rstrip(":")
            elif block is None:
                if line.strip():
                    self.description.append(line.strip())
            elif block in self.blocks:
                if line.startswith("  ") and not line.startswith("   "):
                    self.blocks[block].append(Entry(line))
                elif line.strip() and self.blocks[block]:
                    self.blocks[block][-1].add(line.strip())
                elif not line.strip():
                    block = "after"

    def commands(self):
        return [e.words[0] for e in self.blocks["Subcommands"]]


class Entry:
    """An option, positional or command line of a --help: its words and its text."""

    def __init__(self, line):
        parts = re.split(r"\s{2,}", line.strip(), maxsplit=1)
        self.words = parts[0].split()
        self.text = parts[1] if len(parts) > 1 else ""

    def add(self, more):
        self.text = (self.text + " " + more).strip()


def roff(text):
    """Text for a filled roff line: backslashes, minus signs and a leading dot escaped."""
    # A path may break after each slash (\: is an invisible break point).
    text = text.replace("\\", "\\e").replace("-", "\\-").replace("/", "/\\:")
    return "\\&" + text if text[:1] in (".", "'") else text


def option_item(entry, positional=False):
    """A .TP item: the option's names in bold, its value's type in italics."""
    if positional:
        # "DISK INT:INT in [0 - 13] REQUIRED": the name; the type is in the text.
        head = f"\\fB{roff(entry.words[0])}\\fR"
    else:
        names = ", ".join(f"\\fB{roff(n)}\\fR" for n in entry.words[0].split(","))
        value = " ".join(entry.words[1:])
        head = names + (f" \\fI{roff(value)}\\fR" if value else "")
    return [".TP", head, roff(entry.text) if entry.text else "\\&"]


def command_section(program, name, words):
    """The COMMANDS entry of one command, and of each command of a group."""
    help = Help(run_help(program, words), name)
    out = [f'.SS "{name} {" ".join(words)}"']
    out += [".PP", ".nf", roff(help.usage), ".fi", ".PP"]
    out += [roff(line) for line in help.description]
    for entry in help.blocks["Positionals"]:
        out += option_item(entry, positional=True)
    for entry in help.blocks["Options"]:
        if entry.words[0] != "-h,--help":
            out += option_item(entry)
    for entry in help.blocks["Subcommands"]:
        out += [".TP", f"\\fB{roff(entry.words[0])}\\fR", roff(entry.text)]
    for sub in help.commands():
        out += command_section(program, name, [*words, sub])
    return out


def read_sections(path):
    """The [SECTION] blocks of the sections file, in their order."""
    sections, current = {}, None
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            match = re.fullmatch(r"\[([A-Z ]+)\]", line)
            if match:
                current = match.group(1)
                sections[current] = []
            elif current and not line.startswith("#"):
                sections[current].append(line)
    return sections


def page_date():
    stamp = os.environ.get("SOURCE_DATE_EPOCH")
    when = (datetime.datetime.fromtimestamp(int(stamp), datetime.timezone.utc) if stamp
            else datetime.datetime.now(datetime.timezone.utc))
    return when.strftime("%Y-%m-%d")


def main():
    program, name, summary, sections_file, output = sys.argv[1:6]
    top = Help(run_help(program, []), name)
    version = subprocess.run([program, "--version"], capture_output=True, text=True,
                             timeout=60).stdout.strip() or name
    sections = read_sections(sections_file)
    out = [f'.TH {name.upper()} 1 "{page_date()}" "{roff(version)}" "User Commands"',
           # Ragged right and no hyphens: paths and option names stay whole.
           ".ad l", ".nh",
           ".SH NAME", f"{roff(name)} \\- {roff(summary)}",
           ".SH SYNOPSIS", f".B {roff(name)}",
           "[\\fIOPTIONS\\fR] \\fICOMMAND\\fR [\\fICOMMAND OPTIONS\\fR] [\\fIARGUMENTS\\fR]",
           ".SH DESCRIPTION"]
    for line in top.description:
        out.append(roff(line))
    out += sections.pop("DESCRIPTION", [])
    out.append(".SH COMMANDS")
    for command in top.commands():
        out += command_section(program, name, [command])
    out.append(".SH OPTIONS")
    out.append("These options come before or after the command.")
    for entry in top.blocks["Options"]:
        out += option_item(entry)
    for title in ("ENVIRONMENT", "FILES", "EXIT STATUS", "EVENTS", "EXAMPLES", "SEE ALSO"):
        if title in sections:
            out.append(f'.SH "{title}"' if " " in title else f".SH {title}")
            out += sections.pop(title)
    if sections:
        sys.exit(f"man_page.py: {sections_file}: sections not placed: {', '.join(sections)}")
    with open(output + ".new", "w") as f:
        f.write("\n".join(out) + "\n")
    os.replace(output + ".new", output)


if __name__ == "__main__":
    main()
