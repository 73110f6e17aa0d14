#!/usr/bin/python3
"""What installing a package brings onto a bare Debian: the packages and their size.

    scripts/deb-footprint.py PACKAGE.deb... [--max-packages N] [--forbid REGEX]

The bare system is every package of priority required or important in the machine's
package lists and what they depend on (what debootstrap installs), written as a dpkg
status file of its own; apt
then simulates `apt-get install ./PACKAGE.deb` against it, Recommends included as apt
installs them by default. Prints the count and the installed and download sizes of
what comes in, and exits 1 when there are more than N packages or one whose name
matches REGEX. Needs the package lists (apt-get update); exits 77 without them.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile


def stanzas(text):
    for block in text.split("\n\n"):
        fields = {}
        for line in block.splitlines():
            if line and not line[0].isspace() and ":" in line:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
        if "Package" in fields:
            yield fields, block


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("debs", nargs="+")
    parser.add_argument("--max-packages", type=int)
    parser.add_argument("--forbid")
    args = parser.parse_args()
    debs = [os.path.abspath(d) for d in args.debs]  # apt takes a file by its path

    available = subprocess.run(["apt-cache", "dumpavail"], capture_output=True, text=True,
                               check=True).stdout
    newest = {}  # of each package: the stanza with the most recent version
    for fields, block in stanzas(available):
        name = fields["Package"]
        if name not in newest or subprocess.run(
                ["dpkg", "--compare-versions", fields["Version"], "gt",
                 newest[name][0]["Version"]]).returncode == 0:
            newest[name] = (fields, block)
    if not newest:
        print("deb-footprint: no package lists (run apt-get update)", file=sys.stderr)
        return 77
    seeds = sorted(n for n, (f, _) in newest.items()
                   if f.get("Priority") in ("required", "important"))
    with tempfile.TemporaryDirectory() as work:
        def simulate(status_text, *packages, recommends=True):
            status = f"{work}/status"
            with open(status, "w") as out:
                out.write(status_text)
            return subprocess.run(
                ["apt-get", "install", "-s", "-q", "-o", f"Dir::State::status={status}",
                 "-o", f"Dir::State::extended_states={work}/extended_states",
                 "-o", "Debug::NoLocking=1",
                 "-o", f"APT::Install-Recommends={'true' if recommends else 'false'}",
                 *packages],
                capture_output=True, text=True)

        # The bare system: those packages and what they depend on, without Recommends (as
        # debootstrap installs it).
        closure = simulate("", *seeds, recommends=False)
        if closure.returncode != 0:
            print(closure.stdout + closure.stderr, file=sys.stderr)
            return 1
        base = sorted(set(re.findall(r"^Inst (\S+)", closure.stdout, re.M)))
        status_text = "".join(
            re.sub(r"^Package: .*$", lambda m: m.group(0) + "\nStatus: install ok installed",
                   newest[name.split(":")[0]][1], count=1, flags=re.M).strip() + "\n\n"
            for name in base if name.split(":")[0] in newest)
        sim = simulate(status_text, *debs)
        lean = simulate(status_text, *debs, recommends=False)
    if sim.returncode != 0 or lean.returncode != 0:
        print(sim.stdout + sim.stderr + lean.stderr, file=sys.stderr)
        return 1
    own = sum(int(subprocess.run(["dpkg-deb", "--field", d, "Installed-Size"],
                                 capture_output=True, text=True, check=True).stdout or 0)
              for d in debs)
    own_size = sum(os.path.getsize(d) for d in debs)
    print(f"bare system: {len(base)} packages (priority required and important, and what "
          f"they depend on)")

    def figures(output, how):
        brought = re.findall(r"^Inst (\S+)", output, re.M)
        installed, download = own, own_size
        for name in brought:
            fields = newest.get(name.split(":")[0], ({}, ""))[0]
            installed += int(fields.get("Installed-Size", 0))
            download += int(fields.get("Size", 0))
        print(f"{' + '.join(os.path.basename(d) for d in debs)} {how}: {len(brought)} "
              f"packages, itself included, "
              f"{installed / 1024:.1f} MB installed, {download / 1e6:.1f} MB to download")
        print("  " + " ".join(sorted(brought)))
        return brought

    figures(lean.stdout, "without Recommends")
    brought = figures(sim.stdout, "with Recommends (apt's default)")
    failed = False
    if args.max_packages is not None and len(brought) > args.max_packages:
        print(f"deb-footprint: more than {args.max_packages} packages", file=sys.stderr)
        failed = True
    if args.forbid:
        bad = [n for n in brought if re.search(args.forbid, n)]
        if bad:
            print(f"deb-footprint: unwanted packages: {' '.join(bad)}", file=sys.stderr)
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
