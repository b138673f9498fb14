#!/usr/bin/python3
"""A stand-in for the desktop portal's settings (org.freedesktop.portal.Settings on the session
bus) holding one value, org.freedesktop.appearance color-scheme. It writes READY_FILE once it owns
its name; a line "set N" appended to CONTROL_FILE changes the value and emits SettingChanged.
With --no-read-one it answers only the older Read, whose value is wrapped in one more variant.
    fake_portal.py SCHEME READY_FILE CONTROL_FILE [--no-read-one]"""
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = 'org.freedesktop.portal.Desktop'
PATH = '/org/freedesktop/portal/desktop'
IFACE = 'org.freedesktop.portal.Settings'
NS, KEY = 'org.freedesktop.appearance', 'color-scheme'
NOT_FOUND = 'org.freedesktop.portal.Error.NotFound'


class NotFound(dbus.DBusException):
    _dbus_error_name = NOT_FOUND


class Settings(dbus.service.Object):
    def __init__(self, bus, scheme, read_one):
        super().__init__(bus, PATH)
        self.scheme = scheme
        self.read_one = read_one

    def value(self, ns, key):
        if (ns, key) != (NS, KEY):
            raise NotFound(f'{ns} {key}')
        return dbus.UInt32(self.scheme, variant_level=1)

    @dbus.service.method(IFACE, in_signature='ss', out_signature='v')
    def Read(self, ns, key):
        return dbus.UInt32(self.value(ns, key), variant_level=2)

    @dbus.service.method(IFACE, in_signature='ss', out_signature='v')
    def ReadOne(self, ns, key):
        if not self.read_one:
            raise dbus.DBusException('no such method', name='org.freedesktop.DBus.Error.UnknownMethod')
        return self.value(ns, key)

    @dbus.service.method(IFACE, in_signature='as', out_signature='a{sa{sv}}')
    def ReadAll(self, namespaces):
        return {NS: {KEY: dbus.UInt32(self.scheme)}}

    @dbus.service.signal(IFACE, signature='ssv')
    def SettingChanged(self, ns, key, value):
        pass


def main():
    scheme, ready, control = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    server = Settings(bus, scheme, '--no-read-one' not in sys.argv[4:])
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)  # noqa: F841 (held while running)
    done = set()

    def poll():
        if os.path.exists(control):
            for i, line in enumerate(open(control).read().split('\n')):
                if line.startswith('set ') and i not in done:
                    done.add(i)
                    server.scheme = int(line.split()[1])
                    server.SettingChanged(NS, KEY, dbus.UInt32(server.scheme, variant_level=1))
        return True

    GLib.timeout_add(100, poll)
    open(ready, 'w').close()
    GLib.MainLoop().run()


if __name__ == '__main__':
    main()
