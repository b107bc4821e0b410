#!/usr/bin/env python3
"""Fails when a product folder includes one that layers.txt does not allow,
or when a public header reaches a library kept behind other folders."""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def read_rules(path):
    allowed, behind = {}, []
    with open(path) as f:
        for n, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            if line.startswith("behind "):
                owners, _, prefixes = line[len("behind "):].partition(":")
                behind.append((set(owners.split()), prefixes.split()))
                continue
            folder, sep, deps = line.partition(":")
            if not sep:
                sys.exit(f"layers.txt:{n}: expected 'FOLDER: FOLDER...'")
            allowed[folder.strip()] = set(deps.split())
    return allowed, behind


def includes(path):
    with open(os.path.join(ROOT, path), errors="replace") as f:
        return INCLUDE.findall(f.read())


def folder_of(quoted):
    """The product folder a quoted include names; generated protobuf headers
    belong to proto."""
    if quoted.endswith(".pb.h") and "/" not in quoted:
        return "proto"
    return quoted.split("/", 1)[0] if "/" in quoted else None


def reaches(header, prefixes, seen):
    """The chain of includes by which `header` reaches a name starting with,
    or ending in, one of `prefixes`; None if it does not."""
    if header in seen:
        return None
    seen.add(header)
    for kind, name in includes(header):
        if any(name.startswith(p) or (p.startswith(".") and name.endswith(p)) for p in prefixes):
            return [header, name]
        if kind == '"' and os.path.isfile(os.path.join(ROOT, name)):
            chain = reaches(name, prefixes, seen)
            if chain:
                return [header] + chain
    return None


def main():
    allowed, behind = read_rules(os.path.join(ROOT, "layers.txt"))
    failures = []
    for folder in sorted(allowed):
        for dirpath, _, files in os.walk(os.path.join(ROOT, folder)):
            for f in sorted(files):
                if not f.endswith((".h", ".cc")):
                    continue
                path = os.path.relpath(os.path.join(dirpath, f), ROOT)
                for kind, name in includes(path):
                    if kind != '"':
                        continue
                    dep = folder_of(name)
                    if dep and dep != folder and (dep in allowed or dep == "proto") \
                            and dep not in allowed[folder]:
                        failures.append(f"{path}: includes {name}, but {folder} may not include {dep}")
                if not f.endswith(".h") or "/internal/" in path:
                    continue
                for owners, prefixes in behind:
                    if folder in owners:
                        continue
                    chain = reaches(path, prefixes, set())
                    if chain:
                        failures.append(f"{path}: reaches {chain[-1]}, which stays behind "
                                        f"{' '.join(sorted(owners))}: {' -> '.join(chain)}")
    for line in failures:
        print(line)
    if failures:
        print(f"{len(failures)} include(s) against layers.txt", file=sys.stderr)
        return 1
    print("includes follow layers.txt")
    return 0


if __name__ == "__main__":
    sys.exit(main())
