#!/usr/bin/python3
"""A stand-in for the desktop's notification service (org.freedesktop.Notifications) on the
session bus: it records every Notify call as one JSON line in RECORD_FILE and, when a line
"click ID" appears in CONTROL_FILE, emits ActionInvoked(ID, "default") as a click would.
    fake_notifications.py RECORD_FILE CONTROL_FILE"""
import json
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = 'org.freedesktop.Notifications'
PATH = '/org/freedesktop/Notifications'


class Server(dbus.service.Object):
    def __init__(self, bus, record):
        super().__init__(bus, PATH)
        self.record = record
        self.next_id = 0

    @dbus.service.method(NAME, in_signature='', out_signature='as')
    def GetCapabilities(self):
        return ['actions', 'body']

    @dbus.service.method(NAME, in_signature='', out_signature='ssss')
    def GetServerInformation(self):
        return ('kestro-test', 'kestro', '1', '1.2')

    @dbus.service.method(NAME, in_signature='susssasa{sv}i', out_signature='u')
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout):
        self.next_id += 1
        nid = int(replaces_id) or self.next_id
        line = {'id': nid, 'app_name': str(app_name), 'app_icon': str(app_icon), 'summary': str(summary),
                'body': str(body), 'actions': [str(a) for a in actions],
                'desktop_entry': str(hints.get('desktop-entry', ''))}
        with open(self.record, 'a') as f:
            f.write(json.dumps(line) + '\n')
        return nid

    @dbus.service.method(NAME, in_signature='u', out_signature='')
    def CloseNotification(self, nid):
        self.NotificationClosed(nid, 3)

    @dbus.service.signal(NAME, signature='us')
    def ActionInvoked(self, nid, key):
        pass

    @dbus.service.signal(NAME, signature='uu')
    def NotificationClosed(self, nid, reason):
        pass


def main():
    record, control = sys.argv[1], sys.argv[2]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    server = Server(bus, record)
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)  # noqa: F841 (held while running)
    done = set()

    def poll():
        if os.path.exists(control):
            for line in open(control).read().split('\n'):
                if line.startswith('click ') and line not in done:
                    done.add(line)
                    server.ActionInvoked(dbus.UInt32(int(line.split()[1])), 'default')
        return True

    GLib.timeout_add(100, poll)
    open(record, 'a').close()
    GLib.MainLoop().run()


if __name__ == '__main__':
    main()
