"""The notification service's mock on the test's session bus: `serve` runs python3-dbusmock's
notification_daemon template; `calls` prints its Notify calls as JSON lines (summary, body);
`click ID` sends ActionInvoked(ID, "default")."""
import json
import subprocess
import sys

import dbus
import dbusmock

NAME, PATH = "org.freedesktop.Notifications", "/org/freedesktop/Notifications"


def mock():
    return dbus.Interface(dbus.SessionBus().get_object(NAME, PATH), dbusmock.MOCK_IFACE)


if sys.argv[1] == "serve":
    sys.exit(subprocess.call([sys.executable, "-m", "dbusmock", "--template", "notification_daemon"],
                             stdout=subprocess.DEVNULL))
elif sys.argv[1] == "calls":
    for call in mock().GetCalls():
        if call[1] == "Notify":
            args = call[2]
            print(json.dumps({"summary": str(args[3]), "body": str(args[4])}, ensure_ascii=False))
elif sys.argv[1] == "click":
    mock().EmitSignal(NAME, "ActionInvoked", "us", [dbus.UInt32(int(sys.argv[2])), "default"])
