#!/usr/bin/env python3
"""The per-folder public header lists and allowed folders of check_layout, on a small made
tree: it passes as made, and each planted breach fails with a message naming the file."""
import pathlib
import subprocess
import sys
import tempfile

CHECK = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check_layout"

# alpha/ has two public headers and a private one, an inner folder without a list of its own
# (part of alpha/) and a nested subsystem inner/ with a list, which alpha/ uses (one way);
# beta/ uses alpha/ only.
TREE = {
    "support/layout.txt": "public *\n",
    "support/text.h": "#pragma once\n",
    "alpha/layout.txt": "public alpha.h\npublic alpha_rows.h\nuses support\nuses alpha/inner\n",
    "alpha/alpha.h": '#pragma once\n#include "support/text.h"\n',
    "alpha/alpha_rows.h": '#pragma once\n#include "alpha/alpha.h"\n',
    "alpha/internal.h": "#pragma once\n",
    "alpha/wire/part.h": "#pragma once\n",
    "alpha/alpha.cpp": '#include "alpha/internal.h"\n#include "alpha/wire/part.h"\n#include "alpha/inner/inner.h"\n',
    "alpha/inner/layout.txt": "public inner.h\nuses support\n",
    "alpha/inner/inner.h": '#pragma once\n#include "support/text.h"\n',
    "alpha/inner/secret.h": "#pragma once\n",
    "beta/layout.txt": "public beta.h\nuses alpha\nuses support\n",
    "beta/beta.h": "#pragma once\n",
    "beta/beta.cpp": '#include "alpha/alpha_rows.h"\n#include "alpha/alpha.h"\n#include "support/text.h"\n',
    "gamma/layout.txt": "public gamma.h\n",
    "gamma/gamma.h": "#pragma once\n",
}

# (what is planted: file -> text appended, or None to delete it; a message the check must print)
CASES = [
    ({"beta/beta.cpp": '#include "alpha/internal.h"\n'},
     "beta/beta.cpp: includes alpha/internal.h, a private header of alpha/"),
    ({"beta/beta.cpp": '#include "alpha/wire/part.h"\n'},
     "beta/beta.cpp: includes alpha/wire/part.h, a private header of alpha/"),
    ({"alpha/alpha.cpp": '#include "alpha/inner/secret.h"\n'},
     "alpha/alpha.cpp: includes alpha/inner/secret.h, a private header of alpha/inner/"),
    ({"beta/beta.cpp": '#include "gamma/gamma.h"\n'},
     "beta/beta.cpp: includes gamma/gamma.h, but beta/ may not use gamma/"),
    ({"alpha/inner/inner.h": '#include "beta/beta.h"\n'},
     "alpha/inner/inner.h: includes beta/beta.h, but alpha/inner/ may not use beta/"),
    ({"alpha/alpha_rows.h": '#include "alpha/internal.h"\n'},
     "alpha/alpha_rows.h: public header includes its folder's private header alpha/internal.h"),
    ({"alpha/layout.txt": "public gone.h\n"},
     "alpha/layout.txt: public gone.h names no header of alpha/"),
    ({"beta/layout.txt": "uses delta\n"},
     "beta/layout.txt: uses delta, which is no subsystem"),
    ({"beta/layout.txt": "private beta.h\n"},
     'beta/layout.txt:4: expected "public <header>" or "uses <folder>"'),
    ({"gamma/layout.txt": None},
     "gamma/: no layout.txt naming its public headers"),
]


def make(root, planted):
    for rel, text in TREE.items():
        path = root / "src" / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    for rel, extra in planted.items():
        path = root / "src" / rel
        if extra is None:
            path.unlink()
        else:
            path.write_text(path.read_text() + extra)


def run(root):
    r = subprocess.run([sys.executable, str(CHECK), "--root", str(root)], capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


def main():
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        clean = pathlib.Path(tmp) / "clean"
        make(clean, {})
        code, out = run(clean)
        if code != 0:
            failures.append(f"the made tree should pass, got {code}:\n{out}")
        for n, (planted, message) in enumerate(CASES):
            root = pathlib.Path(tmp) / f"case{n}"
            make(root, planted)
            code, out = run(root)
            if code != 1 or message not in out:
                failures.append(f"planted {planted}: expected exit 1 and\n  {message}\ngot {code}:\n{out}")
            elif len(out.strip().splitlines()) != 1:
                failures.append(f"planted {planted}: expected one breach, got:\n{out}")
    for f in failures:
        print("FAIL:", f)
    print("ok" if not failures else f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
