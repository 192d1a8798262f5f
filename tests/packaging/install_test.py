#!/usr/bin/env python3
"""The Debian package as a user meets it: built from this build, checked by Debian's own
validators, installed, its tessmark-ipc making, recognising and finding a record in a fresh
HOME, its application coming up under Xvfb with window and tray icon, the desktop entry's
"Take screenshot" action capturing a record, and removal leaving the data folder in place.

Installs with dpkg (root) only where no Tessmark package is installed yet, so a developer's
own installation is never replaced; elsewhere it unpacks the package into a fresh prefix and
runs it from there. Exit 77: skipped."""
import base64
import configparser
import json
import os
import shlex
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

BUILD = os.path.abspath(sys.argv[1])
SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
APP_ID = "io.tessmark.Tessmark"
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, **kw)


def wait(predicate, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.2)
    return predicate()


def build_package():
    for stale in ("package/_CPack_Packages",):
        shutil.rmtree(os.path.join(BUILD, stale), ignore_errors=True)
    built = run(["cpack", "-G", "DEB"], cwd=BUILD)
    if built.returncode != 0:
        print(built.stdout, built.stderr)
        return None
    debs = sorted(f for f in os.listdir(os.path.join(BUILD, "package")) if f.endswith(".deb"))
    return os.path.join(BUILD, "package", debs[-1]) if debs else None


def validators(deb):
    desktop = os.path.join(SOURCE, "resources/desktop", APP_ID + ".desktop")
    result = run(["desktop-file-validate", desktop])
    check(result.returncode == 0 and not result.stdout.strip(), "desktop-file-validate: " + (result.stdout.strip() or "clean"))
    result = run(["appstreamcli", "validate", "--no-net", os.path.join(SOURCE, "resources/desktop", APP_ID + ".metainfo.xml")])
    check(result.returncode == 0, "appstreamcli validate --no-net: " + result.stdout.strip().splitlines()[-1])
    result = run(["lintian", "--fail-on", "error,warning", "--tag-display-limit", "0", deb])
    tags = [l for l in result.stdout.splitlines() if l[:2] in ("E:", "W:")]
    check(result.returncode == 0 and not tags, "lintian: no errors or warnings " + json.dumps(tags))


def ipc_session(bin_dir, home, requests):
    """Sends each request once the one before has its answer (the harness runs them at once)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("TESSMARK_")}
    env.update(HOME=home, XDG_DATA_HOME=home + "/data", XDG_CONFIG_HOME=home + "/config",
               XDG_CACHE_HOME=home + "/cache", LANG="C.UTF-8")
    child = subprocess.Popen([bin_dir + "/tessmark-ipc"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    answers = {}
    for request in requests:
        child.stdin.write(json.dumps(request) + "\n")
        child.stdin.flush()
        for line in child.stdout:
            try:
                message = json.loads(line)
            except ValueError:
                continue
            if message.get("id") == request["id"] and "channel" not in message:
                answers[request["id"]] = message
                break
    child.stdin.close()
    err = child.stderr.read()
    child.wait(timeout=60)
    return answers, err


def text_png(home):
    svg = home + "/text.svg"
    with open(svg, "w") as f:
        f.write('<svg xmlns="http://www.w3.org/2000/svg" width="900" height="160">'
                '<rect width="900" height="160" fill="white"/>'
                '<text x="30" y="100" font-family="DejaVu Sans" font-size="44" fill="black">'
                'Quarterly budget review 4721</text></svg>')
    run(["rsvg-convert", "-o", home + "/text.png", svg])
    with open(home + "/text.png", "rb") as f:
        return base64.b64encode(f.read()).decode()


def ipc_record(bin_dir):
    home = tempfile.mkdtemp(prefix="tessmark-pkg-ipc-")
    image = text_png(home)
    answers, err = ipc_session(bin_dir, home, [
        {"id": 1, "cmd": "initialize_local_ocr"},
        {"id": 2, "cmd": "recognize_local_ocr", "args": {"imageBase64": image, "requestId": "pkg"}},
        {"id": 3, "cmd": "save_ocr_image", "args": {"imageBase64": image, "filename": "text.png"}},
    ])
    check(answers.get(1, {}).get("ok", {}).get("phase") == "ready",
          "the installed tessmark-ipc loads the installed models " + json.dumps(answers.get(1)) + err[-400:])
    text = (answers.get(2, {}).get("ok") or {}).get("text", "")
    check("4721" in text and "budget" in text.lower(), "recognised: " + json.dumps(text))
    check("budget review" in text.lower(), "the words keep their spaces: " + json.dumps(text))
    saved = answers.get(3, {}).get("ok") or {}
    answers, err = ipc_session(bin_dir, home, [
        {"id": 4, "cmd": "create_history_record",
         "args": {"record": {"id": "pkg-1", "timestamp": int(time.time() * 1000), "result": text,
                             "imageAssetFilePk": saved.get("assetFilePk")}}},
        {"id": 5, "cmd": "query_content_records",
         "args": {"query": {"scope": "history", "search": "4721", "limit": 50}}},
    ])
    check("ok" in answers.get(4, {}), "record made " + json.dumps(answers.get(4)) + err[-400:])
    found = answers.get(5, {}).get("ok") or {}
    texts = [json.dumps(item) for item in found.get("items", [])]
    check(any("Quarterly budget review 4721" in t for t in texts), "record found by its recognised text " + json.dumps(found)[:300])
    shutil.rmtree(home, ignore_errors=True)


def desktop_action_exec(desktop_path, action):
    parser = configparser.ConfigParser(interpolation=None, strict=False)
    parser.optionxform = str
    parser.read(desktop_path)
    return shlex.split(parser["Desktop Action " + action]["Exec"])


def app_session(prefix, watcher):
    """Runs inside xvfb-run and a private D-Bus session (this script again, with --desktop)."""
    home = tempfile.mkdtemp(prefix="tessmark-pkg-app-")
    data = home + "/.pix_hub"
    os.makedirs(data)
    with open(data + "/onboarding.json", "w") as f:
        f.write('{"completed":true,"roles":[],"tipsEnabled":false,"dismissedTips":[],"copyCount":0}')
    with open(data + "/lan-network-settings.json", "w") as f:
        f.write('{"version":1,"enabled":false}')
    os.mkdir(home + "/rt", 0o700)
    env = {k: v for k, v in os.environ.items() if not k.startswith("TESSMARK_")}
    env.update(HOME=home, XDG_DATA_HOME=home + "/data", XDG_CONFIG_HOME=home + "/config",
               XDG_CACHE_HOME=home + "/cache", XDG_RUNTIME_DIR=home + "/rt", NO_AT_BRIDGE="1",
               LANG="C.UTF-8", PATH=prefix + "/usr/bin:" + env.get("PATH", "/usr/bin:/bin"))
    items = home + "/items"
    tray = subprocess.Popen([watcher, items], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait(lambda: os.path.exists(items + ".ready"), 10)
    log = open(home + "/app.log", "w")
    found = lambda: run(["xdotool", "search", "--onlyvisible", "--name", "^Tessmark$"]).stdout.strip()
    desktop = prefix + "/usr/share/applications/" + APP_ID + ".desktop"
    app = None
    try:
        # A plain start: window, class and tray icon, then --quit through the Quit item's road.
        app = subprocess.Popen([prefix + "/usr/bin/tessmark"], env=env, stdout=log, stderr=log)
        check(wait(lambda: bool(found()), 60), "the installed application's window comes up")
        klass = run(["xprop", "-id", found().split()[0], "WM_CLASS"]).stdout if found() else ""
        check('"Tessmark"' in klass, "its WM_CLASS matches StartupWMClass: " + klass.strip())
        check(wait(lambda: os.path.exists(items) and open(items).read().strip() != "", 30),
              "its tray icon registers with the desktop's tray")
        # Asked before its page can answer (a loaded machine), the instance asks the user; that
        # prompt is kept ("Keep working") and the quit asked again.
        for attempt in range(4):
            check(run(["tessmark", "--quit"], env=env, timeout=30).returncode == 0, "tessmark --quit reached it")
            if wait(lambda: app.poll() is not None, 10):
                break
            names = run(["xdotool", "search", "--onlyvisible", "--name", ".", "getwindowname", "%@"]).stdout.split("\n")
            print("still running after --quit; windows: " + json.dumps(names), flush=True)
            dialogs = [n for n in names if n and n != "Tessmark"]
            if dialogs:
                run(["xdotool", "search", "--onlyvisible", "--name", "^" + dialogs[0] + "$", "windowactivate", "--sync"])
                run(["xdotool", "key", "Escape"])
            time.sleep(2)
        check(app.poll() is not None, "tessmark --quit ended the running instance")

        # The desktop entry's action with no instance running: it starts one, which captures.
        argv = desktop_action_exec(desktop, "capture")
        check(argv[0] == "tessmark", "the Take screenshot action runs tessmark: " + json.dumps(argv))
        app = subprocess.Popen(argv, env=env, stdout=log, stderr=log)
        overlay = lambda: run(["xdotool", "search", "--onlyvisible", "--name", "^Tessmark · "]).stdout.strip()
        check(wait(lambda: bool(overlay()), 60), "the action opened the capture overlay")

        def drag_and_confirm():
            run(["xdotool", "mousemove", "40", "40", "mousedown", "1", "mousemove", "300", "200", "mousemove",
                 "600", "400", "mouseup", "1"])
            time.sleep(0.4)
            run(["xdotool", "key", "Return"])

        def records():
            try:
                db = sqlite3.connect("file:" + data + "/pix_hub.sqlite3?mode=ro", uri=True, timeout=2)
                n = db.execute("SELECT count(*) FROM ocr_records WHERE deleted_at_ms IS NULL").fetchone()[0]
                db.close()
                return n
            except sqlite3.Error:
                return 0
        # The overlay's window is named before its page takes input: on a loaded machine a drag
        # made at once can be lost, so it is made again while the overlay is still up.
        def captured():
            deadline = time.monotonic() + 90
            while time.monotonic() < deadline:
                time.sleep(1.0)
                drag_and_confirm()
                if wait(lambda: records() >= 1 or not overlay(), 15):
                    return wait(lambda: records() >= 1, max(1, deadline - time.monotonic()))
            return records() >= 1
        check(captured(), "the action's capture became a record")
        # A second launch's action reaches the running instance and is answered.
        check(run(["tessmark", "--show"], env=env, timeout=30).returncode == 0, "tessmark --show reached the running instance")
    finally:
        if app and app.poll() is None:
            app.kill()
        if app:
            app.wait()
        tray.kill()
        log.close()
        if failures:
            print(open(home + "/app.log").read()[-3000:])
    return home


def main():
    if "--desktop" in sys.argv:
        home = app_session(sys.argv[3], sys.argv[4])
        print("HOME " + home)
        return 1 if failures else 0
    for tool in ("cpack", "dpkg-deb", "lintian", "desktop-file-validate", "appstreamcli", "xvfb-run", "rsvg-convert"):
        if not shutil.which(tool):
            print("skipped: no " + tool)
            return 77
    start = time.monotonic()
    deb = build_package()
    if not check(deb is not None, "the package builds"):
        return 1
    print("package %s, %.1f MiB" % (os.path.basename(deb), os.path.getsize(deb) / 1048576))
    validators(deb)
    with_dpkg = os.geteuid() == 0 and run(["dpkg-query", "-W", "tessmark"]).returncode != 0
    prefix = ""
    app_home = ""
    if with_dpkg:
        installed = run(["dpkg", "-i", deb])
        if not check(installed.returncode == 0, "dpkg -i " + installed.stderr[-500:]):
            return 1
    else:
        prefix = tempfile.mkdtemp(prefix="tessmark-pkg-root-")
        run(["dpkg-deb", "-x", deb, prefix])
        print("unpacked into " + prefix + " (a Tessmark package is installed here already, or not root)")
    try:
        bin_dir = prefix + "/usr/bin"
        check(os.access(bin_dir + "/tessmark", os.X_OK), "installed " + bin_dir + "/tessmark")
        ipc_record(bin_dir)
        config = tempfile.mkdtemp(prefix="tessmark-pkg-bus-")
        os.mkdir(config + "/services")
        with open(config + "/session.conf", "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"'
                    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd"><busconfig><type>session</type>'
                    '<listen>unix:tmpdir=/tmp</listen><servicedir>' + config + '/services</servicedir>'
                    '<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>'
                    '<allow own="*"/></policy></busconfig>')
        watcher = os.path.join(BUILD, "tests/shell/sni_watcher")
        desktop = run(["env", "-u", "DISPLAY", "xvfb-run", "-a", "-s", "-screen 0 1280x800x24 -nolisten tcp",
                       "dbus-run-session", "--config-file=" + config + "/session.conf", "--", sys.executable,
                       os.path.abspath(__file__), BUILD, "--desktop", prefix or "/", watcher], timeout=400)
        print(desktop.stdout, desktop.stderr[-2000:] if desktop.returncode else "")
        check(desktop.returncode == 0, "the installed application under Xvfb")
        app_home = next((l[5:] for l in desktop.stdout.splitlines() if l.startswith("HOME ")), "")
        shutil.rmtree(config, ignore_errors=True)
    finally:
        if with_dpkg and app_home:
            settings = app_home + "/.pix_hub/settings.json"
            before = open(settings).read() if os.path.exists(settings) else None
            again = run(["dpkg", "-i", deb])
            check(again.returncode == 0 and before is not None and open(settings).read() == before and
                  os.path.exists(app_home + "/.pix_hub/pix_hub.sqlite3"),
                  "installing over the installed package keeps the data folder and the settings")
        if with_dpkg:
            removed = run(["dpkg", "-r", "tessmark"])
            check(removed.returncode == 0, "dpkg -r " + removed.stderr[-300:])
            check(not os.path.exists("/usr/bin/tessmark"), "the program is gone after removal")
        if app_home:
            check(os.path.exists(app_home + "/.pix_hub/pix_hub.sqlite3"), "the data folder stays after removal")
        if with_dpkg:
            purged = run(["dpkg", "-P", "tessmark"])
            check(purged.returncode == 0, "dpkg -P " + purged.stderr[-300:])
            if app_home:
                check(os.path.exists(app_home + "/.pix_hub/pix_hub.sqlite3"), "the data folder stays after purging")
        elif prefix:
            shutil.rmtree(prefix, ignore_errors=True)
        if app_home:
            shutil.rmtree(app_home, ignore_errors=True)
    print("install test: %.1f s" % (time.monotonic() - start))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
