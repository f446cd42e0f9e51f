#!/usr/bin/env python3
"""Runs tools/check-layers on small trees made here, and on a copy of this
tree's own layered folders, with a fault planted in each: the checker must
fail naming the planted line, and pass on the tree without it. On a copy of
this tree, a page that includes the main window's header fails as well.

usage: check_layers_test.py ROOT   (ROOT: the source tree holding tools/)
"""
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                       os.path.join(os.path.dirname(__file__), "..", ".."))
CHECKER = os.path.join(ROOT, "tools", "check-layers")

# A small house: two folders, the upper one layered inside.
FIXTURE = {
    "LAYERS": "platform\nairplay\n",
    "platform/clock.hpp": "#pragma once\n",
    "airplay/LAYERS": "# ground first\nbase\nstreams\nsession\n",
    "airplay/CMakeLists.txt": "# not code\n",
    "airplay/base/bytes.h": '#pragma once\n#include "platform/clock.hpp"\n',
    "airplay/streams/rtp.h": '#pragma once\n#include "airplay/base/bytes.h"\n',
    "airplay/streams/rtp.cpp": '#include "airplay/streams/rtp.h"\n',
    "airplay/session/raop.h": ('#pragma once\n#include "airplay/base/bytes.h"\n'
                               '#include "airplay/streams/rtp.h"\n'),
}

# (what is planted, the file, its text, a piece of the expected message)
CASES = [
    ("streams includes session", "airplay/streams/rtp.h",
     '#pragma once\n#include "airplay/base/bytes.h"\n#include "airplay/session/raop.h"\n',
     "airplay/streams/rtp.h:3: airplay/streams/ includes airplay/session/"),
    ("base includes streams from a .cpp", "airplay/base/bytes.cpp",
     '#include "airplay/base/bytes.h"\n  #  include "airplay/streams/rtp.h"\n',
     "airplay/base/bytes.cpp:2: airplay/base/ includes airplay/streams/"),
    ("code beside the sub-folders", "airplay/loose.cpp", '#include "airplay/base/bytes.h"\n',
     "airplay/loose.cpp: code outside the sub-folders airplay/LAYERS lists"),
    ("a sub-folder LAYERS does not list", "airplay/extra/x.h", "#pragma once\n",
     "airplay/extra/: a sub-folder with code that airplay/LAYERS does not list"),
    ("a lower folder includes a layered one", "platform/net.hpp",
     '#pragma once\n#include "airplay/base/bytes.h"\n',
     "platform/net.hpp:2: platform/ includes airplay/"),
]


def write_tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def run(root):
    done = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True,
                          timeout=60)
    return done.returncode, done.stdout + done.stderr


def layered_folders():
    """This tree's folders that hold a LAYERS file of their own."""
    with open(os.path.join(ROOT, "LAYERS"), encoding="utf-8") as f:
        names = [l.strip() for l in f if l.strip() and not l.startswith("#")]
    return names, [n for n in names if os.path.isfile(os.path.join(ROOT, n, "LAYERS"))]


# Files of the house that must not include the main window's header (the
# pages reach it through the interface it implements): planted in each.
WINDOW_HEADER = "app/window.hpp"
WINDOW_USERS = ["app/device_page.cpp", "app/device_page.hpp", "app/settings_page.cpp",
                "app/settings_page.hpp", "app/shell/page_frame.cpp"]


def copy_house(tree):
    """A copy of this tree's LAYERS and product folders at tree."""
    names, _ = layered_folders()
    os.makedirs(tree)
    shutil.copy(os.path.join(ROOT, "LAYERS"), tree)
    for folder in names:
        if os.path.isdir(os.path.join(ROOT, folder)):
            shutil.copytree(os.path.join(ROOT, folder), os.path.join(tree, folder))


def main():
    failures = []

    def expect(name, root, code, piece):
        rc, out = run(root)
        if rc != code or piece not in out:
            failures.append(f"{name}: exit {rc}, expected {code} with {piece!r}; got:\n{out}")

    with tempfile.TemporaryDirectory() as tmp:
        clean = os.path.join(tmp, "clean")
        write_tree(clean, FIXTURE)
        expect("clean fixture", clean, 0, "layers ok")
        for i, (name, rel, text, piece) in enumerate(CASES):
            tree = os.path.join(tmp, f"case{i}")
            shutil.copytree(clean, tree)
            write_tree(tree, {rel: text})
            expect(name, tree, 1, piece)

        # This tree's own layered folders, copied with the house's LAYERS: clean
        # first, then with an include from the lowest sub-folder to the highest.
        names, layered = layered_folders()
        if not layered:
            failures.append("no folder of this tree holds a LAYERS file of its own")
        for own in layered:
            tree = os.path.join(tmp, f"own_{own}")
            copy_house(tree)
            expect(f"{own}/ as it is", tree, 0, "layers ok")
            with open(os.path.join(ROOT, own, "LAYERS"), encoding="utf-8") as f:
                subs = [l.strip() for l in f if l.strip() and not l.startswith("#")]
            low, high = subs[0], subs[-1]
            low_dir = os.path.join(tree, own, low)
            victim = sorted(n for n in os.listdir(low_dir) if n.endswith(".h"))[0]
            with open(os.path.join(low_dir, victim), "a", encoding="utf-8") as f:
                f.write(f'#include "{own}/{high}/planted.h"\n')
            with open(os.path.join(low_dir, victim), encoding="utf-8") as f:
                line = sum(1 for _ in f)
            expect(f"{own}/ with a planted upward include", tree, 1,
                   f"{own}/{low}/{victim}:{line}: {own}/{low}/ includes {own}/{high}/")

        # The pages and the window: only the window's own source and the
        # program's start include the window's header.
        for i, rel in enumerate(WINDOW_USERS):
            tree = os.path.join(tmp, f"window{i}")
            copy_house(tree)
            path = os.path.join(tree, rel)
            if not os.path.isfile(path):
                failures.append(f"{rel}: missing from this tree")
                continue
            with open(path, encoding="utf-8") as f:
                text = f.read()
            with open(path, "w", encoding="utf-8") as f:
                f.write(f'#include "{WINDOW_HEADER}"\n' + text)
            expect(f"{rel} includes the window", tree, 1,
                   f"{rel}:1: includes {WINDOW_HEADER}, which only")

    if failures:
        print("\n\n".join(failures))
        print(f"{len(failures)} failure(s)")
        return 1
    print(f"check-layers: {len(CASES) + 1} fixture cases, {len(layered)} layered folder(s) and "
          f"{len(WINDOW_USERS)} includes of the window ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
