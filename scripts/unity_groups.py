#!/usr/bin/env python3
"""Writes tests/unity_groups.txt: the test files each test program compiles together.

A test file compiled alone reads GoogleTest's precompiled header and the engine's
headers again; compiled with a few files of its program in one translation unit, it
reads them once for all. Files may share a unit only when none of them can change what
another's code means there, so this groups two files only when
  - no name defined at file scope in one (an anonymous namespace's or a static function,
    variable or type, or one that a using-declaration, an alias or a typedef brings into
    the global namespace) is also defined so in the other, but for the same
    using-declaration, which may be repeated: read from the objects of a build
    that compiles each file alone (-DVARNIX_TEST_UNITY=OFF), where the test code is
    unoptimized and every function it uses is emitted;
  - they have the same `using namespace` directives at file scope.
Files left out of every group are compiled alone, as is any file not listed (a new one).

  scripts/unity_groups.py BUILD     BUILD: a build folder configured with -DVARNIX_TEST_UNITY=OFF
"""
import collections
import pathlib
import re
import subprocess
import sys

MAX_GROUP = 8  # files a unit takes at most: a unit is the grain that parallel jobs share

root = pathlib.Path(__file__).resolve().parent.parent
build = pathlib.Path(sys.argv[1]).resolve()

# Prefixes the symbol table puts before the name of a type's tables.
PREFIXES = ("typeinfo name for ", "typeinfo for ", "vtable for ", "VTT for ",
            "construction vtable for ", "non-virtual thunk to ", "guard variable for ")


def local_names(obj):
    """The names an object defines at file scope with internal linkage."""
    out = subprocess.run(["nm", "-C", "--defined-only", str(obj)], capture_output=True,
                         text=True, check=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) < 3:
            continue
        kind, name = parts[1], parts[2]
        for p in PREFIXES:
            if name.startswith(p):
                name = name[len(p):]
        m = re.match(r"\(anonymous namespace\)::([A-Za-z_]\w*)", name)
        if m:
            names.add(m.group(1))
        elif kind in "tdbr" and re.match(r"[A-Za-z]\w*(\(|$)", name):
            names.add(re.match(r"[A-Za-z]\w*", name).group(0))
    return names


def declared_names(source):
    """The names a source's aliases and typedefs bring into the global namespace (at the
    start of a line: file scope)."""
    text = source.read_text()
    names = set(re.findall(r"^using (\w+)\s*=", text, re.M))
    names |= set(re.findall(r"^typedef [^;]*?(\w+);", text, re.M))
    return names


def using_declarations(source):
    """The names a source's using-declarations bring into the global namespace, each with
    what it names: the same declaration in two files may share a unit (a using-declaration
    may be repeated at namespace scope), another one of the same name may not."""
    found = re.findall(r"^using ((?:[\w:]+::)?(\w+));", source.read_text(), re.M)
    return {name: target for target, name in found}


def using_directives(source):
    return frozenset(re.findall(r"^using namespace [\w:]+;", source.read_text(), re.M))


groups = []
for objdir in sorted(build.glob("tests/**/CMakeFiles/*_tests.dir")):
    program = objdir.name[: -len(".dir")]
    files = []
    # A program's objects sit as its sources do under their folder, subfolders and all.
    for obj in sorted(objdir.rglob("*_test.cpp.o")):
        # The program's folder is its name's stem; a program declared in tests/ itself
        # keeps its folder in the object's path.
        folder = re.sub(r"(_threaded)?_tests$", "", program)
        relative = obj.relative_to(objdir).as_posix()[: -len(".o")]
        source = root / "tests" / folder / relative
        if not source.exists():
            source = root / "tests" / relative
        if source.exists():
            files.append((source.relative_to(root / "tests").as_posix(),
                          local_names(obj) | declared_names(source),
                          using_directives(source), using_declarations(source)))
    # Greedy packing, largest files first: a file joins the first group it clashes with
    # nowhere, or starts one.
    files.sort(key=lambda f: -(root / "tests" / f[0]).stat().st_size)
    packed = []
    def clashes(g, names, decls):
        if g["names"] & names or g["names"] & decls.keys() or g["decls"].keys() & names:
            return True
        return any(g["decls"][d] != t for d, t in decls.items() if d in g["decls"])

    for name, names, usings, decls in files:
        for g in packed:
            if len(g["files"]) < MAX_GROUP and g["usings"] == usings and not clashes(g, names, decls):
                g["files"].append(name)
                g["names"] |= names
                g["decls"].update(decls)
                break
        else:
            packed.append({"files": [name], "names": set(names), "usings": usings, "decls": dict(decls)})
    for i, g in enumerate(packed):
        if len(g["files"]) > 1:
            groups.append((f"{program}_{i}", sorted(g["files"])))

lines = [
    "# The test files each test program compiles as one unit, a group a line: the group's",
    "# name, then its files (under tests/). Written by scripts/unity_groups.py, which puts",
    "# two files together only when neither defines at file scope a name the other does",
    "# and both have the same `using namespace` directives. A file in no group, a new one",
    "# say, is compiled alone; a file whose edit makes it clash with its group is taken out",
    "# of it here (or the list written again).",
]
lines += [f"{name}: {' '.join(files)}" for name, files in groups]
(root / "tests" / "unity_groups.txt").write_text("\n".join(lines) + "\n")
print(f"{sum(len(f) for _, f in groups)} files in {len(groups)} groups")
