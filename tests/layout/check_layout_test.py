#!/usr/bin/env python3
"""The layout check on a copy of the tree: passes as it is, and fails with a message naming
the file for each planted breach of the record-table, public-header and statement-helper
rules, and for an allow-list entry that no longer needs its exception."""
import pathlib
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK = ROOT / "scripts" / "check_layout"


def run(root):
    r = subprocess.run([sys.executable, str(CHECK), "--root", str(root)], capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


def fresh_copy(tmp, name):
    dest = pathlib.Path(tmp) / name
    shutil.copytree(ROOT / "src", dest / "src")
    shutil.copytree(ROOT / "scripts", dest / "scripts")
    return dest


def expect(cond, message):
    if not cond:
        print("FAIL:", message)
        sys.exit(1)


def main():
    code, out = run(ROOT)
    expect(code == 0, f"the real tree should pass, got {code}:\n{out}")

    with tempfile.TemporaryDirectory() as tmp:
        # (a) record SQL outside storage/ and records/, in code; the same words in a comment are fine.
        tree = fresh_copy(tmp, "record_sql")
        (tree / "src/pins/planted.cpp").write_text(
            '// reads ocr_records through records/\n'
            'const char* kSql = "SELECT id FROM paste_items WHERE id = ?1";\n')
        code, out = run(tree)
        expect(code == 1, f"planted record SQL should fail the check:\n{out}")
        expect("pins/planted.cpp: SQL names the record table paste_items outside src/storage/ and src/records/" in out,
               out)
        expect(out.count("planted.cpp") == 1, out)

        # (b) a public header re-exporting its own folder's private header.
        tree = fresh_copy(tmp, "reexport")
        header = tree / "src/pins/pins.h"
        (tree / "src/pins/pin_internal_planted.h").write_text("#pragma once\n")
        header.write_text(header.read_text() + '\n#include "pins/pin_internal_planted.h"\n')
        code, out = run(tree)
        expect(code == 1, f"a re-exporting public header should fail the check:\n{out}")
        expect("pins/pins.h: public header includes its folder's private header pins/pin_internal_planted.h" in out,
               out)

        # (c) the statement helpers: a folder off their list, a public header of a listed folder
        # (it would pass them on to every includer) and storage.h itself may not include them.
        cases = [
            ("shortcuts/planted.cpp", "src/shortcuts/planted.cpp",
             "shortcuts/planted.cpp: includes storage/storage_sql.h, the statement helpers, outside src/storage/"),
            ("pins/pins.h", "src/pins/pins.h",
             "pins/pins.h: public header includes storage/storage_sql.h"),
            ("records/records.h", "src/records/records.h",
             "records/records.h: public header includes storage/storage_sql.h"),
            ("storage/storage.h", "src/storage/storage.h",
             "storage/storage.h: public header includes its folder's private header storage/storage_sql.h"),
        ]
        for name, rel, message in cases:
            tree = fresh_copy(tmp, "sql_" + name.replace("/", "_"))
            path = tree / rel
            before = path.read_text() if path.exists() else ""
            path.write_text(before + '\n#include "storage/storage_sql.h"\n')
            code, out = run(tree)
            expect(code == 1, f"{name} including the statement helpers should fail the check:\n{out}")
            expect(message in out, out)

        # A listed exception that is no longer needed fails too, so the lists only shrink.
        tree = fresh_copy(tmp, "stale")
        for rel in ["scripts/layout_exceptions/record_table_sql.txt",
                    "scripts/layout_exceptions/public_header_private_includes.txt"]:
            path = tree / rel
            path.write_text(path.read_text() + "pins/pins.h\n")
        path = tree / "scripts/layout_exceptions/storage_sql_users.txt"
        path.write_text(path.read_text() + "shortcuts\n")
        code, out = run(tree)
        expect(code == 1, f"stale allow-list entries should fail the check:\n{out}")
        expect("pins/pins.h: listed in scripts/layout_exceptions/record_table_sql.txt but names no record table" in out,
               out)
        expect("pins/pins.h: listed in scripts/layout_exceptions/public_header_private_includes.txt but includes no "
               "private header" in out, out)
        expect("shortcuts: listed in scripts/layout_exceptions/storage_sql_users.txt but no file there includes "
               "storage/storage_sql.h" in out, out)
    print("ok")


if __name__ == "__main__":
    main()
