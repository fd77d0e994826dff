#!/usr/bin/python3
# A stand-in for the service manager on a private bus, for tests: StopUnit
# records its arguments (one line per call) and ends the job a moment later
# with the result given on the command line, announced by JobRemoved.
#
#   fake_systemd.py <bus address> <record file> <job result>
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

address, record, result = sys.argv[1:4]
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(address)
name = dbus.service.BusName("org.freedesktop.systemd1", bus)

MANAGER = "org.freedesktop.systemd1.Manager"


class Manager(dbus.service.Object):
    jobs = 0

    @dbus.service.method(MANAGER, in_signature="ss", out_signature="o")
    def StopUnit(self, unit, mode):
        Manager.jobs += 1
        job = "/org/freedesktop/systemd1/job/%d" % Manager.jobs
        with open(record, "a") as f:
            f.write("%s %s\n" % (unit, mode))
        # Another job ends first, as on a busy host.
        GLib.timeout_add(10, self.finish, 1000 + Manager.jobs, job + "0", "other.scope", "canceled")
        GLib.timeout_add(30, self.finish, Manager.jobs, job, unit, result)
        return dbus.ObjectPath(job)

    @dbus.service.signal(MANAGER, signature="uoss")
    def JobRemoved(self, id, job, unit, result):
        pass

    def finish(self, id, job, unit, res):
        self.JobRemoved(dbus.UInt32(id), dbus.ObjectPath(job), unit, res)
        return False


Manager(bus, "/org/freedesktop/systemd1")
print("ready", flush=True)
GLib.MainLoop().run()
