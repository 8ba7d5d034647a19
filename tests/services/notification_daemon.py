#!/usr/bin/python3
"""A desktop notification daemon double on the session bus.

Records every request as one JSON line in the file named by the first
argument, and clicks the default action of each notification that offers
one, shortly after showing it.
"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

INTERFACE = 'org.freedesktop.Notifications'
LOG = sys.argv[1]


def record(entry):
    with open(LOG, 'a', encoding='utf-8') as log:
        log.write(json.dumps(entry) + '\n')


class Notifications(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, '/org/freedesktop/Notifications')
        self.next_id = 1

    @dbus.service.method(INTERFACE, in_signature='', out_signature='as')
    def GetCapabilities(self):
        return ['actions', 'body']

    @dbus.service.method(INTERFACE, in_signature='', out_signature='ssss')
    def GetServerInformation(self):
        return ('double', 'veltrane-tests', '1.0', '1.2')

    @dbus.service.method(INTERFACE, in_signature='susssasa{sv}i', out_signature='u')
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        nid = self.next_id
        self.next_id += 1
        record({'event': 'notify', 'id': nid, 'app': str(app), 'icon': str(icon), 'summary': str(summary),
                'body': str(body), 'actions': [str(a) for a in actions]})
        if 'default' in actions:
            GLib.timeout_add(200, self.click, nid)
        return nid

    def click(self, nid):
        record({'event': 'click', 'id': nid})
        self.ActionInvoked(nid, 'default')
        return False

    @dbus.service.method(INTERFACE, in_signature='u', out_signature='')
    def CloseNotification(self, nid):
        record({'event': 'close', 'id': int(nid)})
        self.NotificationClosed(nid, 3)

    @dbus.service.signal(INTERFACE, signature='us')
    def ActionInvoked(self, nid, key):
        pass

    @dbus.service.signal(INTERFACE, signature='uu')
    def NotificationClosed(self, nid, reason):
        pass


DBusGMainLoop(set_as_default=True)
session = dbus.SessionBus()
name = dbus.service.BusName(INTERFACE, session)
daemon = Notifications(session)
record({'event': 'ready'})
GLib.MainLoop().run()
