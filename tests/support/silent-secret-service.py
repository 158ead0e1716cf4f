#!/usr/bin/python3
# A Secret Service that takes the well-known name and then never answers a call, the way a
# stuck keyring daemon or an unseen unlock prompt behaves. Ends by itself after 60 seconds.
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def swallow(_connection, message, incoming):
    # incoming calls for the service are dropped, so no reply (not even an error) ever comes
    if incoming and message.get_message_type() == Gio.DBusMessageType.METHOD_CALL:
        if message.get_destination() != "org.freedesktop.DBus":
            return None
    return message


connection.add_filter(swallow)
DO_NOT_QUEUE = 4
reply = connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "RequestName", GLib.Variant("(su)", ("org.freedesktop.secrets", DO_NOT_QUEUE)),
                             GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000, None)
if reply.unpack()[0] != 1:  # primary owner
    sys.exit("silent-secret-service: could not take the name")
print("ready", flush=True)
loop = GLib.MainLoop()
GLib.timeout_add_seconds(60, loop.quit)
loop.run()
