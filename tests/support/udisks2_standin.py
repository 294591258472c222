#!/usr/bin/env python3
"""A stand-in for UDisks2 on a private D-Bus bus, for the mount tests.

Answers Manager.ResolveDevice for any block device node and, on the block
object, the Block.IdType property (what blkid finds) and Filesystem.Mount,
which must name that type as "fstype": it mounts the device for real under MOUNT_DIR (in
the mount namespace it was started in), or refuses as UDisks2 does when
polkit says no. Prints "ready" once it owns the name.

Usage: udisks2_standin.py mount MOUNT_DIR | refuse | old MOUNT_DIR DEVICE
"old" is a UDisks2 from before ResolveDevice: it only has the block object
of DEVICE, named after the node.
"""
import os
import stat
import subprocess
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.UDisks2"
ROOT = "/org/freedesktop/UDisks2"


class NotAuthorized(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.UDisks2.Error.NotAuthorized"


class Failed(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.UDisks2.Error.Failed"


class Block(dbus.service.Object):
    def __init__(self, bus, path, device, mode, mount_dir):
        super().__init__(bus, path)
        self.device, self.mode, self.mount_dir = device, mode, mount_dir

    def id_type(self):
        done = subprocess.run(["blkid", "-p", "-o", "value", "-s", "TYPE", self.device],
                              capture_output=True, text=True, timeout=10)
        return done.stdout.strip()

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface == "org.freedesktop.UDisks2.Block" and name == "IdType":
            return dbus.String(self.id_type(), variant_level=1)
        raise dbus.DBusException("No such property %s.%s" % (interface, name),
                                 name="org.freedesktop.DBus.Error.InvalidArgs")

    @dbus.service.method("org.freedesktop.UDisks2.Filesystem", in_signature="a{sv}",
                         out_signature="s")
    def Mount(self, options):
        no_prompt = options.get("auth.no_user_interaction")
        if not isinstance(no_prompt, dbus.Boolean) or not no_prompt:
            # The real service would ask polkit for a password prompt that
            # nobody at a headless board can answer.
            raise Failed("Mount was asked without auth.no_user_interaction")
        if self.mode == "refuse":
            raise NotAuthorized("Not authorized to perform operation")
        fstype = str(options.get("fstype", ""))
        if not fstype or fstype != self.id_type():
            raise Failed("Mount was asked with fstype %r, not the drive's type" % fstype)
        target = os.path.join(self.mount_dir, os.path.basename(self.device))
        os.makedirs(target, exist_ok=True)
        done = subprocess.run(["mount", "-t", fstype, "-o", "nosuid,nodev", self.device, target],
                              capture_output=True, text=True, timeout=10)
        if done.returncode != 0:
            raise Failed("Error mounting %s: %s" % (self.device, done.stderr.strip()))
        return target


class Manager(dbus.service.Object):
    def __init__(self, bus, mode, mount_dir):
        super().__init__(bus, ROOT + "/Manager")
        self.bus, self.mode, self.mount_dir = bus, mode, mount_dir
        self.blocks = {}

    @dbus.service.method("org.freedesktop.UDisks2.Manager", in_signature="a{sv}a{sv}",
                         out_signature="ao")
    def ResolveDevice(self, devspec, options):
        device = os.path.realpath(str(devspec.get("path", "")))
        try:
            if not stat.S_ISBLK(os.stat(device).st_mode):
                return dbus.Array([], signature="o")
        except OSError:
            return dbus.Array([], signature="o")
        name = os.path.basename(device)
        if name not in self.blocks:
            self.blocks[name] = Block(self.bus, ROOT + "/block_devices/" + name, device,
                                      self.mode, self.mount_dir)
        return dbus.Array([ROOT + "/block_devices/" + name], signature="o")


def main():
    mode = sys.argv[1]
    mount_dir = sys.argv[2] if len(sys.argv) > 2 else ""
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    if mode == "old":
        device = os.path.realpath(sys.argv[3])
        objects = [Block(bus, ROOT + "/block_devices/" + os.path.basename(device), device,
                         "mount", mount_dir)]
    else:
        objects = [Manager(bus, mode, mount_dir)]
    name = dbus.service.BusName(NAME, bus)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del objects, name


if __name__ == "__main__":
    main()
