#!/usr/bin/python3
"""Walks the window as a screen reader user would and checks what AT-SPI reads.

Run by check-accessibility.sh inside a virtual X display and its own D-Bus
session; it starts the window itself (the program folder given holds bnvk.xml
pointing at the stand-in service). The keyboard alone drives the window
(xdotool); the accessibility tree is read and dumped after every step.
Exit code 0 when every check holds; otherwise the failed checks are listed.
"""

import os
import subprocess
import sys
import time

import pyatspi
from gi.repository import GLib

PROGRAM_DIR = sys.argv[1]
SHOTS = sys.argv[2] if len(sys.argv) > 2 else ""
failures = []
alerts = []  # the names of the objects that became visible with the alert role
focus = []  # the object that took the focus last, as a reader follows it


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


def pump(seconds):
    """Lets AT-SPI events arrive for this long."""
    end = time.monotonic() + seconds
    context = GLib.MainContext.default()
    while time.monotonic() < end:
        while context.pending():
            context.iteration(False)
        time.sleep(0.02)


def wait_for(condition, seconds):
    """Polls the condition, delivering events meanwhile; bounded."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        pump(0.1)
        try:
            result = condition()
        except Exception:  # an object gone meanwhile: ask again
            result = None
        if result:
            return result
    return None


def on_showing(event):
    try:
        if event.detail1 == 1 and event.source.getRole() == pyatspi.ROLE_ALERT:
            alerts.append(event.source.name)
    except Exception:  # an object gone before we looked at it
        pass


def on_focused(event):
    if event.detail1 == 1:
        focus[:] = [event.source]


def children(node):
    try:
        return [node.getChildAtIndex(i) for i in range(node.childCount)]
    except Exception:
        return []


def walk(node, depth=0):
    yield node, depth
    for child in children(node):
        if child is not None:
            yield from walk(child, depth + 1)


def describe(node):
    try:
        role = node.getRoleName()
        states = node.getState()
        flags = [n for n, s in (("focused", pyatspi.STATE_FOCUSED),
                                ("showing", pyatspi.STATE_SHOWING)) if states.contains(s)]
        text = ""
        if role in ("paragraph", "heading", "table cell", "column header", "static", "label",
                    "section", "text", "entry"):
            try:
                iface = node.queryText()
                text = iface.getText(0, min(iface.characterCount, 80))
            except NotImplementedError:
                pass
        relations = []
        for relation in node.getRelationSet():
            if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
                relations.append("labelled-by " + repr(relation.getTarget(0).name))
        return "%s %r desc=%r %s %s %s" % (role, node.name, node.description, " ".join(flags),
                                           " ".join(relations), repr(text) if text else "")
    except Exception as error:
        return "(gone: %s)" % error


def dump(title, root):
    print("---- " + title, flush=True)
    for node, depth in walk(root):
        print("  " * depth + describe(node), flush=True)


def find(root, predicate):
    for node, _ in walk(root):
        try:
            if predicate(node):
                return node
        except Exception:
            pass
    return None


def the_app():
    desktop = pyatspi.Registry.getDesktop(0)
    for app in children(desktop):
        if app is not None and app.name == "BrenvikLekmora":
            return app
    return None


def focused(app):
    return focus[0] if focus else None


def key(*keys):
    subprocess.run(["xdotool", "key", "--delay", "80", *keys], check=True)


def shot(name):
    if SHOTS:
        subprocess.run(["import", "-window", "root", os.path.join(SHOTS, name + ".png")],
                       check=True)


def document_text(app):
    doc = find(app, lambda n: n.getRole() == pyatspi.ROLE_DOCUMENT_WEB and n.childCount > 0)
    if doc is None:
        return doc, ""
    parts = []
    for node, _ in walk(doc):
        parts.append(node.name)
        try:
            iface = node.queryText()
            parts.append(iface.getText(0, iface.characterCount))
        except Exception:
            pass
    return doc, " ".join(parts)


def run_check(app, typed, title):
    """Types into the input line (which has the focus) and presses Enter."""
    del alerts[:]
    key("ctrl+a")
    subprocess.run(["xdotool", "type", "--delay", "30", typed], check=True)
    key("Return")
    return wait_for(lambda: alerts, 20)


def main():
    pyatspi.Registry.registerEventListener(on_showing, "object:state-changed:showing")
    pyatspi.Registry.registerEventListener(on_focused, "object:state-changed:focused")
    env = dict(os.environ)
    env.setdefault("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu")
    # The AT-SPI bridge belongs to the X11 platform: a test run that sets the
    # offscreen platform for everything else must not reach the window here.
    env["QT_QPA_PLATFORM"] = "xcb"
    window = subprocess.Popen([os.path.join(PROGRAM_DIR, "BrenvikLekmora")], env=env)
    try:
        app = wait_for(the_app, 30)
        check(app is not None, "the window is on the accessibility bus")
        if app is None:
            return
        frame = wait_for(lambda: find(app, lambda n: n.getRole() == pyatspi.ROLE_FRAME), 10)
        wid = subprocess.run(["xdotool", "search", "--sync", "--name", "Brenvik Lekmora"],
                             capture_output=True, text=True, timeout=30).stdout.split()[0]
        subprocess.run(["xdotool", "windowfocus", "--sync", wid], check=True, timeout=30)
        doc, text = wait_for(lambda: (lambda d: d if d[0] is not None and "700 Millionen" in d[1]
                                      else None)(document_text(app)), 30) or (None, "")
        pump(1)
        shot("1-start")
        dump("start page", app)
        check(doc is not None, "the start page's text reaches AT-SPI")
        if doc is not None:
            attributes = dict(a.split(":", 1) for a in doc.getAttributes() if ":" in a)
            print("document attributes: %r, locale %r, application locale %r"
                  % (attributes, doc.get_object_locale(), app.get_object_locale()))

        # The keyboard alone: the list has the focus; Tab walks the reading order.
        start = find(app, lambda n: n.getRole() == pyatspi.ROLE_COMBO_BOX
                     and n.getState().contains(pyatspi.STATE_FOCUSED))
        check(start is not None and start.getRole() == pyatspi.ROLE_COMBO_BOX,
              "the check-site list has the focus at start")
        chain = []
        for _ in range(8):
            key("Tab")
            pump(0.4)
            node = focused(app)
            chain.append(node.getRoleName() if node else None)
        print("Tab chain from the list: %r" % chain)
        # The page, then the checked radio button (the group is one stop),
        # the input line, the button, the list; and around again.
        check(chain[1:5] == ["radio button", "text", "push button", "combo box"]
              and chain[5] == chain[0],
              "Tab goes list, page, radio buttons, input line, button, list")
        for _ in range(10):
            if focused(app) is not None and focused(app).getRole() == pyatspi.ROLE_TEXT:
                break
            key("Tab")
            pump(0.4)
        entry = focused(app)
        check(entry is not None and entry.name == "E-Mail-Adresse oder Passwort",
              "the input line is named")

        for typed, expected, title in (
                ("found@example.org", "Jemand hat Ihre Daten gestohlen!", "found"),
                ("absent@example.org", "Keine Einträge in der Datenbank gefunden", "absent")):
            announced = run_check(app, typed, title)
            pump(1.5)
            shot("2-" + title)
            dump("after a check: " + title, app)
            check(announced == [expected], "%s: announced once as %r (got %r)"
                  % (title, expected, announced))
            node = focused(app)
            check(node is not None and node.getRole() == pyatspi.ROLE_TEXT,
                  "%s: the focus stays in the input line" % title)
            doc, text = wait_for(lambda: (lambda d: d if expected in d[1] else None)(
                document_text(app)), 20) or (None, "")
            check(doc is not None, "%s: the verdict page reaches AT-SPI" % title)
            if title == "found" and doc is not None:
                headers = [n.name or n.queryText().getText(0, -1) for n, _ in walk(doc)
                           if n.getRoleName() == "table column header"]
                check(headers == ["Logo", "Titel", "Beschreibung"],
                      "found: the breach table's header cells (%r)" % headers)

        del alerts[:]
        key("ctrl+a")
        subprocess.run(["xdotool", "type", "--delay", "30", "fail@example.org"], check=True)
        key("Return")
        box = wait_for(lambda: find(app, lambda n: n.getRole() == pyatspi.ROLE_ALERT
                                    and n.getState().contains(pyatspi.STATE_SHOWING)
                                    and n.childCount > 0), 20)
        pump(1)
        shot("3-failed")
        dump("failed check, its message box", app)
        check(box is not None, "failed: the message box is an alert")
        check(len(alerts) == 1, "failed: one alert, the box (got %r)" % alerts)
        key("Return")
        # Without a window manager nothing activates the window after a box.
        subprocess.run(["xdotool", "windowfocus", "--sync", wid], check=True, timeout=30)
        node = wait_for(lambda: focused(app) if focused(app).getRole() == pyatspi.ROLE_TEXT
                        else None, 10)
        check(node is not None, "failed: the focus returns to the input line")

        # Nothing typed: the error box, its icon named.
        key("ctrl+a", "BackSpace", "Return")
        icon = wait_for(lambda: find(app, lambda n: n.getRole() == pyatspi.ROLE_IMAGE
                                     and n.getState().contains(pyatspi.STATE_SHOWING)
                                     and n.parent.getRole() == pyatspi.ROLE_ALERT), 20)
        dump("nothing typed, its message box", app)
        check(icon is not None and icon.name == "Critical", "the error box's icon is named")
        key("Return")
    finally:
        window.terminate()
        try:
            window.wait(15)
        except subprocess.TimeoutExpired:
            window.kill()


main()
if failures:
    print("\n%d check(s) failed:\n  %s" % (len(failures), "\n  ".join(failures)))
    sys.exit(1)
print("\nall checks passed")
