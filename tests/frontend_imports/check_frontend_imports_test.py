#!/usr/bin/env python3
"""The front end's import check on a small made tree: the tree passes as made, and each planted
breach (an import cycle, shared code importing a feature, a feature edge off the list, a feature
importing the main window, a command declared twice (also by a direct invoke), a cast to never,
and the older rules) fails the check with a message naming it. The main window composes features without listed edges. A lazy import or a
type-only import may close a loop."""
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK = ROOT / "scripts" / "check_frontend_imports"

# A front end in miniature: two features, the plumbing, shared record code and the composition
# (the main window imports both features along no listed edge).
TREE = {
    "src/ipc/index.ts": 'export function command(name: string) { return name; }\n',
    "src/records/index.ts": 'export type RecordKind = "ocr" | "paste";\n',
    "src/features/alpha/index.ts": 'export { readAlpha } from "./api";\n',
    "src/features/alpha/api.ts": 'import { command } from "../../ipc";\nexport const readAlpha = command("read_alpha");\n',
    "src/features/alpha/view.ts": 'import { readAlpha } from "./api";\nimport type { RecordKind } from "../../records";\nexport const kind: RecordKind = "ocr";\nexport const v = readAlpha;\n',
    "src/features/beta/index.ts": 'export { useAlpha } from "./user";\n',
    "src/features/beta/api.ts": 'import { command } from "../../ipc";\nexport const readBeta = command("read_beta");\n',
    "src/features/beta/user.ts": 'import { readAlpha } from "../alpha";\nexport const useAlpha = readAlpha;\n',
    "src/views/registry.ts": 'import { useAlpha } from "../features/beta";\nexport const views = [useAlpha];\n',
    "src/features/main-window/index.ts": 'export { App } from "./App";\n',
    "src/features/main-window/App.ts": 'import { readAlpha } from "../alpha";\nimport { useAlpha } from "../beta";\nexport const App = [readAlpha, useAlpha];\n',
    "src/main.tsx": 'import { views } from "./views/registry";\nexport default views;\n',
    "scripts/feature-imports-allowed.txt": "# none\n",
    "scripts/feature-edges-allowed.txt": "# edges\nbeta -> alpha\n",
}


def made_tree(base, name, planted):
    root = pathlib.Path(base) / name
    for rel, text in {**TREE, **planted}.items():
        path = root / "frontend" / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return root


def run(root):
    r = subprocess.run(["node", str(CHECK), "--root", str(root)], capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


def run_each(roots):
    """Checks the trees in one run: each tree's exit code and report, as a run of its own gives them."""
    args = ["node", str(CHECK)]
    for root in roots:
        args += ["--root", str(root)]
    r = subprocess.run(args, capture_output=True, text=True)
    expect(r.returncode == 0 and not r.stderr, f"the run over {len(roots)} trees failed, {r.returncode}:\n{r.stdout}{r.stderr}")
    reports, lines = [], []
    for line in r.stdout.splitlines():
        if line.startswith("# ") and " exit " in line:
            at, _, code = line[2:].rpartition(" exit ")
            reports.append((at, int(code), "".join(l + "\n" for l in lines)))
            lines = []
        else:
            lines.append(line)
    expect(not lines and [at for at, _, _ in reports] == [str(pathlib.Path(root).resolve()) for root in roots],
           f"expected one report per tree, got:\n{r.stdout}")
    return [(code, out) for _, code, out in reports]


def expect(cond, message):
    if not cond:
        print("FAIL:", message)
        sys.exit(1)


# (name, files planted or replaced, the message the check must print)
BREACHES = [
    ("cycle", {
        "src/features/alpha/one.ts": 'import { two } from "./two";\nexport const one = () => two;\n',
        "src/features/alpha/two.ts": 'import { one } from "./one";\nexport const two = () => one;\n',
    }, "import cycle of 2 files: features/alpha/one.ts -> features/alpha/two.ts -> features/alpha/one.ts"),
    ("cycle_through_entry", {
        "src/features/alpha/index.ts": 'export { readAlpha } from "./api";\nexport { loop } from "./loop";\n',
        "src/features/alpha/loop.ts": 'import { readAlpha } from ".";\nexport const loop = readAlpha;\n',
    }, "import cycle of 2 files: features/alpha/index.ts -> features/alpha/loop.ts -> features/alpha/index.ts"),
    ("shared_imports_feature", {
        "src/records/planted.ts": 'import { readAlpha } from "../features/alpha";\nexport const p = readAlpha;\n',
    }, 'records/planted.ts: imports "../features/alpha"; shared code imports no feature'),
    ("edge_off_the_list", {
        "src/features/alpha/planted.ts": 'import { useAlpha } from "../beta";\nexport const p = useAlpha;\n',
    }, 'features/alpha/planted.ts: imports "../beta"; the edge alpha -> beta is not in frontend/scripts/feature-edges-allowed.txt'),
    ("feature_imports_the_main_window", {
        "src/features/alpha/planted.ts": 'import { App } from "../main-window";\nexport const p = App;\n',
    }, 'features/alpha/planted.ts: imports "../main-window"; the main window composes the features, none imports it'),
    ("stale_edge", {
        "scripts/feature-edges-allowed.txt": "beta -> alpha\nalpha -> beta\n",
    }, 'frontend/scripts/feature-edges-allowed.txt: "alpha -> beta" no longer matches an import; remove it'),
    ("command_twice", {
        "src/features/beta/api.ts": 'import { command } from "../../ipc";\nexport const readBeta = command("read_beta");\nexport const again = command("read_alpha");\n',
    }, 'command "read_alpha" is declared 2 times: features/alpha/api.ts:2, features/beta/api.ts:3'),
    ("command_twice_through_invoke", {
        "src/ipc/index.ts": 'export function command(name: string) { return name; }\nexport function invoke(name: string) { return name; }\n',
        "src/features/beta/api.ts": 'import { command, invoke } from "../../ipc";\nexport const readBeta = command("read_beta");\nexport const again = () => invoke("read_alpha");\n',
    }, 'command "read_alpha" is declared 2 times: features/alpha/api.ts:2, features/beta/api.ts:3'),
    ("cast_to_never", {
        "src/features/alpha/view.ts": 'import { readAlpha } from "./api";\nimport type { RecordKind } from "../../records";\nexport const kind: RecordKind = "ocr";\nexport const v = readAlpha as never;\n',
    }, 'features/alpha/view.ts:4: casts to never'),
    ("deep_import", {
        "src/features/beta/user.ts": 'import { readAlpha } from "../alpha/api";\nexport const useAlpha = readAlpha;\n',
    }, 'features/beta/user.ts: imports "../alpha/api" from inside another feature'),
    ("ipc_imports_out", {
        "src/ipc/planted.ts": 'import type { RecordKind } from "../records";\nexport type K = RecordKind;\n',
    }, 'ipc/planted.ts: imports "../records"; ipc/ imports nothing outside ipc/'),
    ("command_outside_api", {
        "src/features/alpha/view.ts": 'import { command } from "../../ipc";\nexport const v = command("read_gamma");\n',
    }, "features/alpha/view.ts: imports command from ipc/; a feature calls commands only in its api.ts"),
]

# Loops the check lets pass: a lazy import() and a type-only import do not run a module early.
PASSING = [
    ("lazy_loop", {
        "src/features/alpha/one.ts": 'import { two } from "./two";\nexport const one = () => two;\n',
        "src/features/alpha/two.ts": 'export const two = () => import("./one");\n',
    }),
    ("type_only_loop", {
        "src/features/alpha/one.ts": 'import { two } from "./two";\nexport interface One { n: number }\nexport const one = () => two;\n',
        "src/features/alpha/two.ts": 'import type { One } from "./one";\nexport const two = (o: One) => o.n;\n',
    }),
]


def main():
    with tempfile.TemporaryDirectory() as tmp:
        # One tree checked alone: a breach fails the run itself.
        name, planted, message = BREACHES[0]
        code, out = run(made_tree(tmp, "alone", planted))
        expect(code == 1 and out.strip() == message, f"{name} alone should fail with its one message, got {code}:\n{out}")
        # Every tree in one run (the compiler loaded once), the real tree last.
        trees = [made_tree(tmp, "clean", {})]
        trees += [made_tree(tmp, name, planted) for name, planted in PASSING]
        trees += [made_tree(tmp, name, planted) for name, planted, _ in BREACHES]
        reports = run_each(trees + [ROOT])
        code, out = reports[0]
        expect(code == 0 and out.strip() == "", f"the made tree should pass, got {code}:\n{out}")
        for (name, _), (code, out) in zip(PASSING, reports[1:]):
            expect(code == 0, f"{name} should pass, got {code}:\n{out}")
        for (name, _, message), (code, out) in zip(BREACHES, reports[1 + len(PASSING):]):
            expect(code == 1, f"{name} should fail the check, got {code}:\n{out}")
            expect(message in out, f"{name}: expected\n  {message}\nin\n{out}")
            expect(len(out.strip().splitlines()) == 1, f"{name}: only the planted breach should be named:\n{out}")
        # The real tree passes.
        code, out = reports[-1]
        expect(code == 0, f"the real front end should pass, got {code}:\n{out}")
    print("ok")


if __name__ == "__main__":
    main()
