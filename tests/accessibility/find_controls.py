"""Finds each of the updater window's controls in the AT-SPI tree by its
accessible name, as a screen reader would. Exits non-zero if one is missing."""
import sys
import time

import pyatspi

# On Linux the toolkit names a combo box by its current entry and ties it to
# its label; it is found by its description instead.
COMBO_DESCRIPTION = "Step 1: the serial port of the board to update"

EXPECTED = {
    "Serial device": "combo box",
    "Refresh": "push button",
    "Device firmware": "label",
    "Firmware file": "label",
    "Select .uf2 file": "push button",
    "Enter Bootloader and Upload": "push button",
    "Activity log": None,  # a text view: its role name differs between versions
}


def walk(node, found, depth=0):
    if node is None or depth > 30:
        return
    try:
        name, role = node.name, node.getRoleName()
    except Exception:
        return
    if name:
        found.setdefault(name, set()).add(role)
    try:
        if role == "combo box" and node.description == COMBO_DESCRIPTION:
            found.setdefault("Serial device", set()).add(role)
    except Exception:
        pass
    for i in range(node.childCount):
        walk(node.getChildAtIndex(i), found, depth + 1)


def main():
    deadline = time.time() + float(sys.argv[1] if len(sys.argv) > 1 else 20)
    found = {}
    while time.time() < deadline:
        found = {}
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and "openvorn" in (app.name or "").lower():
                walk(app, found)
        if all(name in found for name in EXPECTED):
            break
        time.sleep(0.5)
    failed = 0
    for name, role in EXPECTED.items():
        roles = found.get(name)
        if roles is None:
            print(f"FAIL: no control named {name!r}")
            failed += 1
        elif role is not None and role not in roles:
            print(f"FAIL: {name!r} is a {sorted(roles)}, not a {role}")
            failed += 1
        else:
            print(f"ok: {name!r} ({', '.join(sorted(roles))})")
    if failed:
        print("names found:", {n: sorted(r) for n, r in found.items()})
    print(f"accessibility: {len(EXPECTED) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
