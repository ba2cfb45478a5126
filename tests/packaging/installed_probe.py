"""Run inside a network namespace of its own (unshare -n): brings the loopback interface up, starts
the installed helper in the foreground the way its user unit does, asks it Getinfo on both ways
in, and prints what it saw as one JSON object on standard output."""

import json
import os
import subprocess
import sys

import kestrune_fixture as kf


def main(executable):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    kf.BINARY = executable
    # No display and no test variables: the environment of a user service.
    env = {name: None for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "KESTRUNE_APPLICATIONS_DIR")}
    helper = kf.Helper(env=env, copy_binary=False)
    try:
        helper.start()
        result = {
            "executable": os.readlink("/proc/%d/exe" % helper.process.pid),
            "getinfo": json.loads(kf.run(kf.request(json.dumps({"action": "Getinfo", "id": 1})))),
            "tls_port_open": kf.port_open(kf.TLS_PORT),
            "data_folder": sorted(os.listdir(helper.app_data)),
        }
    except Exception as error:  # reported to the test, with what the helper wrote
        result = {"error": repr(error), "stderr": helper.stderr()}
    finally:
        helper.cleanup()
    print(json.dumps(result))


if __name__ == "__main__":
    main(sys.argv[1])
