"""A real update of the program, as a user goes through it: the stand-in service offers a new
version, the silent check 5 s after start opens the update dialog, "Update Now" downloads it with
progress, and the update script replaces the program's file once it has quit and starts the new
version.

The program runs from a copy in a temporary folder (the build's own file is never replaced); the
"new version" is a small script that says through a file that it ran. With MVX_SHOTS_DIR set, the
offer and the download in progress are saved there as screenshots.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from mvx_e2e import E2EError, Program

NEW_VERSION = "3.32"


def screenshot(name):
    folder = os.environ.get("MVX_SHOTS_DIR")
    if not folder:
        return
    os.makedirs(folder, exist_ok=True)
    subprocess.run(["import", "-window", "root", os.path.join(folder, name)], check=False)


def start_service(binary, config):
    port_file = config + ".port"
    proc = subprocess.Popen([binary, "--port", "0", "--port-file", port_file, "--config", config],
                            stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 30
    while not (os.path.exists(port_file) and os.path.getsize(port_file) > 0):
        if proc.poll() is not None or time.monotonic() > deadline:
            raise E2EError("the stand-in service did not start")
        time.sleep(0.05)
    with open(port_file) as f:
        return proc, int(f.read().strip())


def leftovers(work, installed):
    left = [n for n in os.listdir(work) if n.startswith("marovintex_update_")]
    if os.path.exists(installed + ".backup"):
        left.append(installed + ".backup")
    return left


def main(program):
    work = tempfile.mkdtemp(prefix="mvx_e2e_update_")
    service = None
    try:
        # The program the user runs, in a folder of its own.
        app_dir = os.path.join(work, "Marovintex app")
        os.makedirs(app_dir)
        installed = os.path.join(app_dir, "marovintex")
        shutil.copy2(program, installed)

        marker = os.path.join(work, "new_version_ran.txt")
        new_build = ("#!/bin/sh\necho \"$0\" > '%s'\n" % marker) + "#" + "x" * 400000 + "\n"
        with open(os.path.join(work, "new_build"), "w") as f:
            f.write(new_build)
        config = os.path.join(work, "service.json")
        with open(config, "w") as f:
            json.dump({"update": {"latest_version": NEW_VERSION,
                                  "release_notes": "Faster order fills\nA clearer statistics page",
                                  "file": "new_build",
                                  "download_rate": 100000}}, f)
        service, port = start_service(os.path.join(os.path.dirname(program), "marovintex_service"), config)

        env = {"MAROVINTEX_API_URL": "http://127.0.0.1:%d" % port, "TMPDIR": work}
        with Program(installed, env=env) as app:
            # The start-up guide comes first; out of the way, the offer stands alone.
            guide = app.find("Got it, let's trade!", actionable=True)
            if not app.find_all("Update Now"):
                app.act(guide)
            update_now = app.find("Update Now", actionable=True)
            if not app.showing("What's New"):
                raise E2EError("the update dialog shows no release notes")
            screenshot("update_offer.png")
            app.act(update_now)

            bar = app.find("Download progress")
            app.wait_until(lambda: 30 <= bar.queryValue().currentValue < 100,
                           what="the download under way")
            screenshot("update_progress.png")

            # The dialog installs, the program quits, the script swaps the file and starts it.
            app.wait_until(lambda: app.proc.poll() is not None, timeout=60, what="the program to quit")
            if app.proc.returncode != 0:
                raise E2EError("the program ended with %s" % app.proc.returncode)
            app.wait_until(lambda: os.path.exists(marker) and os.path.getsize(marker) > 0, timeout=60,
                           what="the new version to start")
            # The script cleans up after it has started the new version, which may already be done.
            app.wait_until(lambda: not leftovers(work, installed), timeout=30,
                           what="the script to remove the backup and the download folder")
        with open(marker) as f:
            ran_as = f.read().strip()
        if ran_as != installed:
            raise E2EError("the new version ran as %r, not as %r" % (ran_as, installed))
        with open(installed) as f:
            if f.read() != new_build:
                raise E2EError("the program's file is not the new version")
        print("ok: updated to %s and started the new version" % NEW_VERSION)
        return 0
    finally:
        if service is not None:
            service.terminate()
            service.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
