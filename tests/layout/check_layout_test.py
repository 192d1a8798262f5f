#!/usr/bin/env python3
"""The layout check: passes on the real tree, and on a small made tree that keeps every rule
fails with a message naming the file for each planted breach (another folder's private header,
an OS call, raw system calls or a GUI header out of place, record-table SQL, a re-exporting public header, the
statement helpers out of bounds, an include against the one way sub-folders use each other, uses
that come back to their folder, an error's text compared, a statement stepped by hand outside
storage/), and for an allow-list entry that no longer
needs its exception."""
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK = ROOT / "scripts" / "check_layout"

# A few folders wired the way the real ones are: public headers included across folders, a
# private header used inside its own folder, record SQL in records/, the statement helpers in
# storage/ and records/, OS calls in platform/, and the same words only in comments elsewhere.
MADE_TREE = {
    # Each folder's list of the headers others may include and the folders it uses.
    "src/storage/layout.txt": "public storage.h\npublic storage_sql.h\n",
    "src/records/layout.txt": "public records.h\nuses storage\n",
    "src/pins/layout.txt": "public pins.h\nuses records\nuses support\nuses platform\n",
    "src/shortcuts/layout.txt": "public shortcuts.h\nuses pins\n",
    "src/shell/layout.txt": "public shell.h\n",
    "src/support/layout.txt": "public *\n",
    "src/platform/layout.txt": "public *\n",
    "src/shell/shell.h": "#pragma once\n",
    "src/storage/storage.h": "#pragma once\n",
    "src/storage/storage_sql.h": '#pragma once\n#include "storage/storage.h"\n',
    "src/storage/store.cpp": ('#include "storage/storage_sql.h"\nconst char* kSql = "CREATE TABLE ocr_records (id)";\n'
                              'bool more(Statement& s) { return *s.step(); }\n'),
    "src/records/records.h": '#pragma once\n#include "storage/storage.h"\n',
    "src/records/lists.cpp": ('#include "records/records.h"\n#include "storage/storage_sql.h"\n'
                              'const char* kSql = "SELECT id FROM paste_items WHERE id = ?1";\n'),
    "src/pins/pins.h": '#pragma once\n#include "records/records.h"\n',
    "src/pins/pin_rows.h": "#pragma once\n",
    "src/pins/pins.cpp": ('#include "pins/pins.h"\n#include "pins/pin_rows.h"\n#include "support/text.h"\n'
                          '#include "platform/process.h"\n// reads ocr_records through records/, never posix_spawn\n'),
    "src/shortcuts/shortcuts.h": "#pragma once\n",
    "src/shortcuts/shortcuts.cpp": '#include "shortcuts/shortcuts.h"\n#include "pins/pins.h"\n',
    "src/shell/window.cpp": "#include <gtk/gtk.h>\n",
    "src/support/text.h": "#pragma once\n",
    "src/platform/process.h": "#pragma once\n",
    # Sub-folders with a layout.txt of their own use each other one way.
    "src/sync/layout.txt": "public sync.h\n",
    "src/sync/sync.h": "#pragma once\n",
    "src/sync/wire/layout.txt": "public frame.h\nuses sync\n",
    "src/sync/wire/frame.h": '#pragma once\n#include "sync/sync.h"\n',
    "src/sync/session/layout.txt": "public session.h\nuses sync/wire\n",
    "src/sync/session/session.h": '#pragma once\n#include "sync/wire/frame.h"\n',
    # Typed checks of an error pass: a system error code, an enum, the one table of LAN codes.
    "src/pins/typed_errors.cpp": ('bool gone(std::expected<int, std::errc> r) { return r.error() == std::errc::no_such_file_or_directory; }\n'
                                  'bool lost(Fault f) { return f == Fault::kLost || r.error() != ENOENT; }\n'
                                  'const char* kBusy = "SYNC_BUSY";  // the code "SYNC_BUSY" == busy\n'
                                  'bool done(Outcome o) { return o.superseded || o.kind == Kind::kCancelled || '
                                  'o.value() == kLimit || key == "history_limit" || phase != "running"; }\n'),
    "src/lan_sync/wire/layout.txt": "public failure_code.h\n",
    "src/lan_sync/wire/failure_code.h": "#pragma once\n",
    "src/lan_sync/wire/failure_code.cpp": 'bool listed(std::string_view c) { return c == "SYNC_TIMEOUT"; }\n',
    "src/platform/linux/process.cpp": '#include <spawn.h>\nint start() { return posix_spawnp(nullptr, "sh", nullptr, nullptr, nullptr, nullptr); }\n',
    "scripts/layout_exceptions/record_table_sql.txt": "",
    "scripts/layout_exceptions/public_header_private_includes.txt": "",
    "scripts/layout_exceptions/storage_sql_users.txt": "",
    "scripts/layout_exceptions/raw_os_calls.txt": "",
    "scripts/layout_exceptions/error_text_compares.txt": "",
    "scripts/layout_exceptions/statement_steps.txt": "",
}

# Each case: what is appended to which files of a fresh made tree (new files are planted), and
# the lines the check must print (none: the tree still passes).
CASES = [
    ("another folder's private header",
     {"src/shortcuts/shortcuts.cpp": '#include "pins/pin_rows.h"\n'},
     ["shortcuts/shortcuts.cpp: includes pins/pin_rows.h, a private header of pins/"]),
    ("an OS call outside platform/",
     {"src/pins/planted.cpp": 'const char* kDir = getenv("XDG_DATA_HOME");\n'},
     ["pins/planted.cpp: XDG variable outside src/platform/"]),
    # A member or namespaced call of the same name (`file.read(`, `fs::rename(`) is no system call.
    ("raw system calls outside platform/",
     {"src/pins/planted.cpp": ('int f(int fd) { char b[1]; std::filesystem::rename("a", "b"); r.read(b);\n'
                               '  return ::read(fd, b, 1) + ::close(fd); }\n')},
     ["pins/planted.cpp: 2 raw system calls outside src/platform/, none allowed"]),
    ("more raw system calls than listed",
     {"src/pins/planted.cpp": "int f(int fd) { return ::fsync(fd) + ::close(fd); }\n",
      "scripts/layout_exceptions/raw_os_calls.txt": "pins/planted.cpp 1\n"},
     ["pins/planted.cpp: 2 raw system calls outside src/platform/, 1 allowed"]),
    # Only storage/ steps a statement; a comment may name the call.
    ("statements stepped by hand outside storage/",
     {"src/records/planted.cpp": ('// rows through each_row, never s.step()\n'
                                  'bool f(Statement& s, Statement* t) { return *s.step() && *t -> step(); }\n')},
     ["records/planted.cpp: 2 statement steps by hand outside src/storage/, none allowed"]),
    ("more hand steps than listed",
     {"src/records/planted.cpp": "bool f(Statement& s) { return *s.step() && *s.step(); }\n",
      "scripts/layout_exceptions/statement_steps.txt": "records/planted.cpp 1\n"},
     ["records/planted.cpp: 2 statement steps by hand outside src/storage/, 1 allowed"]),
    ("a GUI toolkit header outside shell/",
     {"src/pins/planted.cpp": "#include <gtk/gtk.h>\n"},
     ["pins/planted.cpp: GUI toolkit header outside src/shell/"]),
    ("record SQL outside storage/ and records/",
     {"src/pins/planted.cpp": '// reads ocr_records through records/\n'
                              'const char* kSql = "SELECT id FROM paste_items WHERE id = ?1";\n'},
     ["pins/planted.cpp: SQL names the record table paste_items outside src/storage/ and src/records/"]),
    ("a public header re-exporting its folder's private header",
     {"src/pins/pins.h": '#include "pins/pin_rows.h"\n'},
     ["pins/pins.h: public header includes its folder's private header pins/pin_rows.h"]),
    # The statement helpers: a folder off their list, a public header of a listed folder (it
    # would pass them on to every includer) and storage.h itself may not include them.
    ("the statement helpers in a folder off their list",
     {"src/shortcuts/planted.cpp": '#include "storage/storage_sql.h"\n'},
     ["shortcuts/planted.cpp: includes storage/storage_sql.h, the statement helpers, outside src/storage/"]),
    ("the statement helpers in a public header",
     {"src/pins/pins.h": '#include "storage/storage_sql.h"\n'},
     ["pins/pins.h: public header includes storage/storage_sql.h"]),
    ("the statement helpers in records.h",
     {"src/records/records.h": '#include "storage/storage_sql.h"\n'},
     ["records/records.h: public header includes storage/storage_sql.h"]),
    ("the statement helpers in storage.h",
     {"src/storage/storage.h": '#include "storage/storage_sql.h"\n'},
     ["storage/storage.h: public header includes its folder's private header storage/storage_sql.h"]),
    ("an include against the direction of the sub-folders",
     {"src/sync/wire/planted.cpp": '#include "sync/session/session.h"\n'},
     ["sync/wire/planted.cpp: includes sync/session/session.h, but sync/wire/ may not use sync/session/"]),
    # Declaring the edge back would allow that include: the cycle is named instead.
    ("uses that come back to their folder",
     {"src/sync/wire/layout.txt": "uses sync/session\n"},
     ["sync/session/layout.txt: its uses come back to it (sync/session -> sync/wire -> sync/session)"]),
    ("a longer cycle through three folders",
     {"src/sync/layout.txt": "uses sync/session\n"},
     ["sync/layout.txt: its uses come back to it (sync -> sync/session -> sync/wire -> sync)"]),
    # An error's text decides nowhere, in any of the forms it takes.
    ("a call's error compared with a literal",
     {"src/pins/planted.cpp": 'bool f() { return r.error() == "SYNC_TIMEOUT"; }\n'},
     ["pins/planted.cpp:1: compares an error's text"]),
    ("a call's error compared with a named text",
     {"src/pins/planted.cpp": 'bool f() {\n  return kInvalid != loaded.error();\n}\n'},
     ["pins/planted.cpp:2: compares an error's text"]),
    ("an error's text searched",
     {"src/pins/planted.cpp": 'bool f() { return e.error().find("disk is full") != npos; }\n'},
     ["pins/planted.cpp:1: compares an error's text"]),
    ("an error's text cut",
     {"src/pins/planted.cpp": 'auto f() { return e.error().starts_with("SYNC_PEER"); }\n'},
     ["pins/planted.cpp:1: compares an error's text"]),
    ("a status field's error compared",
     {"src/pins/planted.cpp": 'void f() { if (s.error == kStorageFull) s.error.reset(); }\n'},
     ["pins/planted.cpp:1: compares an error's text"]),
    ("display texts compared",
     {"src/pins/planted.cpp": 'bool f() { return a.error().display() == b().display(); }\n'},
     ["pins/planted.cpp:1: compares an error's text"]),
    ("a code compared through a local name",
     {"src/pins/planted.cpp": 'bool f(const std::string& e) { return e != "SYNC_SESSION_LIMIT"; }\n'},
     ["pins/planted.cpp:1: compares an error's text"]),
    ("an error's code compared by name",
     {"src/pins/planted.cpp": 'void f(const std::string& code) { if (code == "too_large") retry(); }\n'},
     ["pins/planted.cpp:1: compares an error's text"]),
    ("an answer's text compared with a named code",
     {"src/pins/planted.cpp": 'bool f(const Answer& a) { return a.text == kSuperseded; }\n'},
     ["pins/planted.cpp:1: compares an error's text"]),
    ("an outcome's value compared with a code of another folder",
     {"src/pins/planted.cpp": 'void f(const Outcome& o) {\n  if (o.value != capture::kSuperseded) log(o);\n}\n'},
     ["pins/planted.cpp:2: compares an error's text"]),
    ("a failure code compared through what holds it",
     {"src/pins/planted.cpp": 'bool f(const std::optional<std::string>& end) { return *end == "privacy_model_cancelled"; }\n'},
     ["pins/planted.cpp:1: compares an error's text"]),
    ("an upper-case code compared, on the left",
     {"src/pins/planted.cpp": 'bool f(std::string_view s) { return "CAPTURE_EXPIRED" != s; }\n'},
     ["pins/planted.cpp:1: compares an error's text"]),
    ("a code searched for",
     {"src/pins/planted.cpp": 'bool f(const std::string& e) { return e.find("SQLITE_FULL") == 0; }\n'},
     ["pins/planted.cpp:1: compares an error's text"]),
    ("a message lower-cased to be searched",
     {"src/pins/planted.cpp": 'std::string f(const Read& r) {\n  return kinds(ascii_lower(r.message));\n}\n'},
     ["pins/planted.cpp:2: compares an error's text"]),
    ("an exception's text lower-cased",
     {"src/pins/planted.cpp": 'bool f(const std::exception& e) { return busy(ascii_lower(e.what())); }\n'},
     ["pins/planted.cpp:1: compares an error's text"]),
    ("a listed file may still compare",
     {"src/pins/planted.cpp": 'bool f() { return r.error() == "x"; }\n',
      "scripts/layout_exceptions/error_text_compares.txt": "pins/planted.cpp\n"},
     []),
    # A listed exception that is no longer needed fails too, so the lists only shrink.
    ("stale allow-list entries",
     {"scripts/layout_exceptions/record_table_sql.txt": "pins/pins.h\n",
      "scripts/layout_exceptions/public_header_private_includes.txt": "pins/pins.h\n",
      "scripts/layout_exceptions/storage_sql_users.txt": "shortcuts\n",
      "scripts/layout_exceptions/raw_os_calls.txt": "pins/pins.cpp 3\n",
      "scripts/layout_exceptions/error_text_compares.txt": "pins/typed_errors.cpp\n",
      "scripts/layout_exceptions/statement_steps.txt": "records/lists.cpp 2\n"},
     ["pins/pins.h: listed in scripts/layout_exceptions/record_table_sql.txt but names no record table",
      "pins/pins.h: listed in scripts/layout_exceptions/public_header_private_includes.txt but includes no "
      "private header",
      "shortcuts: listed in scripts/layout_exceptions/storage_sql_users.txt but no file there includes "
      "storage/storage_sql.h",
      "pins/pins.cpp: scripts/layout_exceptions/raw_os_calls.txt allows 3 raw system calls but it makes 0",
      "pins/typed_errors.cpp: listed in scripts/layout_exceptions/error_text_compares.txt but compares no error "
      "text",
      "records/lists.cpp: scripts/layout_exceptions/statement_steps.txt allows 2 statement steps by hand but it "
      "makes 0"]),
]


def run(root):
    r = subprocess.run([sys.executable, str(CHECK), "--root", str(root)], capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


def made_tree(base, additions=None):
    for rel, text in MADE_TREE.items():
        path = base / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    for rel, text in (additions or {}).items():
        path = base / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text((path.read_text() if path.exists() else "") + text)
    return base


def main():
    failures = []
    code, out = run(ROOT)
    if code != 0:
        failures.append(f"the real tree should pass, got {code}:\n{out}")
    with tempfile.TemporaryDirectory() as tmp:
        code, out = run(made_tree(pathlib.Path(tmp) / "clean"))
        if code != 0:
            failures.append(f"the made tree should pass, got {code}:\n{out}")
        for i, (what, additions, messages) in enumerate(CASES):
            code, out = run(made_tree(pathlib.Path(tmp) / str(i), additions))
            if code != (1 if messages else 0):
                failures.append(f"{what} should {'fail' if messages else 'pass'} the check, got {code}:\n{out}")
            for message in messages:
                if message not in out:
                    failures.append(f"{what}: expected {message!r} in:\n{out}")
            # A planted file breaches one rule, so it is named once.
            for name in [pathlib.PurePath(rel).name for rel in additions if rel not in MADE_TREE and messages]:
                if out.count(name) != 1:
                    failures.append(f"{what}: {name} should be named once in:\n{out}")
    for failure in failures:
        print("FAIL:", failure)
    if failures:
        sys.exit(1)
    print(f"ok: the real tree, the made tree and {len(CASES)} planted breaches")


if __name__ == "__main__":
    main()
