#!/usr/bin/env python3
"""Screenshots of the main window's views for one build, theme and language.

Starts the built application on a fresh HOME whose settings hold the theme and language, and
saves the first screen, each workspace, an open select menu, a tooltip, each title-bar dialog
or drawer and every settings tab as THEME-LANGUAGE-NAME.png in OUT_DIR. Two builds' folders are
compared pixel by pixel with compare_shots.mjs (a start-up change must not draw a view differently).

usage: view_shots.py BUILD_DIR OUT_DIR light|dark zh_CN|en_US
"""
import json, os, sys, tempfile, time
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from idle_footprint import App  # noqa: E402

build, out, theme, lang = sys.argv[1:5]
os.makedirs(out, exist_ok=True)
WORKSPACES = ["image", "paste", "path", "transfer", "ai"]
ACTIONS = ["ai", "stats", "favorites", "archive", "tags", "sync", "support", "settings"]

def settle(app):
    # Wait until nothing moves: no leaving popups, no running animations, for a while.
    script = ("return document.querySelectorAll('[class*=\"-leave\"],[class*=\"-appear\"],[class*=\"-enter\"]').length === 0 && "
              "document.getAnimations().filter(a => a.playState === 'running' && isFinite(a.effect?.getComputedTiming().endTime ?? Infinity)).length === 0;")
    calm = 0
    t0 = time.monotonic()
    while calm < 8 and time.monotonic() - t0 < 20:
        calm = calm + 1 if app.eval(script).get("ok") is True else 0
        time.sleep(0.1)
    time.sleep(0.6)

def shot(app, name):
    settle(app)
    app.post("/__test/snapshot", {"window": "main", "path": os.path.join(out, f"{theme}-{lang}-{name}.png")})

with tempfile.TemporaryDirectory(prefix="s7shots-") as home:
    data = os.path.join(home, ".pix_hub"); os.makedirs(data, exist_ok=True)
    with open(os.path.join(data, "settings.json"), "w") as f:
        json.dump({"theme": theme, "language": lang}, f)
    app = App(os.path.abspath(build), home)
    try:
        app.content_shown()
        time.sleep(2)
        shot(app, "00-first")
        for ws in WORKSPACES:
            app.eval(f"document.querySelector('[data-workspace-option=\"{ws}\"]')?.click(); return true;")
            shot(app, f"10-ws-{ws}")
        app.eval("document.querySelector('[data-workspace-option=\"image\"]')?.click(); return true;")
        # Popups: the first select's menu, a tooltip, the workspace menu.
        app.eval("const s=document.querySelector('.controlbar .ant-select, .ant-select'); s.dispatchEvent(new MouseEvent('mousedown',{bubbles:true})); s.querySelector('.ant-select-selector, .ant-select-content, input')?.dispatchEvent(new MouseEvent('mousedown',{bubbles:true})); return true;")
        time.sleep(1.0)
        shot(app, "15-select-open")
        app.eval("document.body.dispatchEvent(new MouseEvent('mousedown',{bubbles:true})); document.dispatchEvent(new KeyboardEvent('keydown',{key:'Escape',bubbles:true})); document.activeElement?.blur(); return true;")
        time.sleep(1.0)
        settle(app)
        app.eval("const b=document.querySelector('[data-topbar-action=\"stats\"]'); b.dispatchEvent(new MouseEvent('mouseover',{bubbles:true})); b.dispatchEvent(new MouseEvent('mouseenter',{bubbles:false})); b.dispatchEvent(new PointerEvent('pointerenter',{bubbles:false})); return true;")
        time.sleep(1.5)
        shot(app, "16-tooltip")
        app.eval("const b=document.querySelector('[data-topbar-action=\"stats\"]'); b.dispatchEvent(new MouseEvent('mouseout',{bubbles:true})); b.dispatchEvent(new MouseEvent('mouseleave',{bubbles:false})); b.dispatchEvent(new PointerEvent('pointerleave',{bubbles:false})); return true;")
        time.sleep(1.0)
        settle(app)
        for a in ACTIONS:
            app.eval(f"document.querySelector('[data-topbar-action=\"{a}\"]').click(); return true;")
            time.sleep(1.5)
            shot(app, f"20-{a}")
            if a == "settings":
                tabs = app.eval("return [...document.querySelectorAll('[data-settings-nav]')].map(b=>b.dataset.settingsNav)").get("ok") or []
                for tab in tabs:
                    app.eval(f"document.querySelector('[data-settings-nav=\"{tab}\"]').click(); return true;")
                    time.sleep(0.8)
                    shot(app, f"30-settings-{tab}")
            app.eval("document.activeElement?.blur(); document.dispatchEvent(new KeyboardEvent('keydown',{key:'Escape',code:'Escape',keyCode:27,bubbles:true})); "
                     "document.querySelectorAll('.ant-drawer-close,.ant-modal-close').forEach(b=>b.click()); return true;")
            time.sleep(1.0)
            settle(app)
        shot(app, "90-end")
    finally:
        app.stop()
