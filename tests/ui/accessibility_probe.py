#!/usr/bin/python3
"""Reads and drives a running player's accessibility tree through pyatspi, as a screen reader does.

  accessibility_probe.py tree PID                one line per node: depth, role, name, states, value
  accessibility_probe.py activate PID NAME       the first node named NAME with an action: its "click"
  accessibility_probe.py set-value PID NAME V    the first node named NAME with a value: set it to V
  accessibility_probe.py focus PID SECONDS       prints "ready", then the name of the first node of the
                                                 application that gains the focus ("focused\tNAME")

Exits 1 with a message when the application or the node is not found."""
import sys
import time

import pyatspi
from gi.repository import GLib


def find_app(pid, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            try:
                if app is not None and app.get_process_id() == pid and app.childCount > 0:
                    return app
            except Exception:
                pass  # an application that went away while we looked
        time.sleep(0.2)
    sys.exit(f"no application of process {pid} on the accessibility bus")


def states_of(acc):
    states = acc.getState()
    names = []
    for state, name in ((pyatspi.STATE_ENABLED, "enabled"), (pyatspi.STATE_FOCUSED, "focused"),
                        (pyatspi.STATE_SELECTED, "selected"), (pyatspi.STATE_CHECKED, "checked")):
        if states.contains(state):
            names.append(name)
    return ",".join(names)


def value_of(acc):
    try:
        return f"{acc.queryValue().currentValue:g}"
    except NotImplementedError:
        return ""


def walk(acc, depth=0):
    yield depth, acc
    for i in range(acc.childCount):
        child = acc.getChildAtIndex(i)
        if child is not None:
            yield from walk(child, depth + 1)


def find(app, name, wanted):
    for _, acc in walk(app):
        if acc.name == name:
            try:
                return wanted(acc)
            except NotImplementedError:
                continue
    sys.exit(f"no node named {name!r} with that interface")


def main():
    command, pid = sys.argv[1], int(sys.argv[2])
    app = find_app(pid)
    if command == "tree":
        for depth, acc in walk(app):
            print(f"{depth}\t{acc.getRoleName()}\t{acc.name}\t{states_of(acc)}\t{value_of(acc)}")
    elif command == "activate":
        action = find(app, sys.argv[3], lambda acc: acc.queryAction())
        if not action.doAction(0):
            sys.exit("the action was refused")
    elif command == "set-value":
        value = find(app, sys.argv[3], lambda acc: acc.queryValue())
        value.currentValue = float(sys.argv[4])
    elif command == "focus":
        loop = GLib.MainLoop()

        def on_focus(event):
            try:
                mine = event.source.getApplication().get_process_id() == pid
            except Exception:
                mine = False
            if mine and event.detail1 == 1:
                print(f"focused\t{event.source.name}", flush=True)
                loop.quit()

        pyatspi.Registry.registerEventListener(on_focus, "object:state-changed:focused")
        GLib.timeout_add(int(float(sys.argv[3]) * 1000), loop.quit)
        print("ready", flush=True)
        loop.run()
    else:
        sys.exit(f"unknown command {command}")


if __name__ == "__main__":
    main()
