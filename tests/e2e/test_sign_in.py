"""A new user's first minute: the sign-in dialog offers the local stand-in's demo token, signing in
with it connects the simulated terminal to the linked account by itself, the terminal dialog and
the saved-keys dialog show that account, and START trades a service signal into the log view.

Exit code 77 (reported by CTest as skipped) when the build has no START control yet."""

import subprocess
import sys

from mvx_e2e import E2EError, Program, StandInService

SKIPPED = 77


def log_view(app):
    return app.find("Terminal log")


def wait_for_log(app, line, timeout=None):
    view = log_view(app)
    app.wait_until(lambda: line in app.text(view), timeout=timeout, what="'%s' in the log view" % line)


def press_escape():
    subprocess.run(["xdotool", "key", "Escape"], check=False)


def main(program):
    with StandInService(program) as service:
        env = {"MAROVINTEX_API_URL": service.url, "MAROVINTEX_DEMO_TOKEN": service.demo_token}
        with Program(program, env=env) as app:
            demo = app.find("Use Demo Token", actionable=True)
            app.wait_until(lambda: app.showing("Use Demo Token"), what="the sign-in dialog")
            # The start-up guide opens over it 1.5 s after start.
            guide = app.find("Got it, let's trade!", actionable=True)
            app.wait_until(lambda: app.showing("Got it, let's trade!"), what="the start-up guide")
            app.screenshot("startup_guide")
            app.act(guide)
            app.wait_until(lambda: not app.showing("Got it, let's trade!"), what="the guide closed")
            app.screenshot("login_dialog")
            app.act(demo)
            # The welcome stands for a second before the dialog closes; a busy machine may show it
            # to the accessibility bus too late to be seen.
            app.wait_until(lambda: app.showing("Welcome, Demo Trader!") or not app.showing("Use Demo Token"),
                           what="the welcome")
            app.screenshot("login_welcome")
            app.wait_until(lambda: not app.showing("Use Demo Token"), what="the sign-in dialog closed")

            app.act(app.find("System", actionable=True))
            wait_for_log(app, "Logged in as: Demo Trader")
            wait_for_log(app, "Auto-connecting to MT5 (Account: 51000101)...")
            wait_for_log(app, "MT5 Auto-Connected: Demo Trader")
            wait_for_log(app, "Synced ")
            text = app.text(log_view(app))
            if service.demo_token in text or "Kestrel#Demo1" in text:
                raise E2EError("a secret reached the log view")
            app.screenshot("connected_window")
            print("ok: signed in with the demo token and connected automatically")

            app.act(app.find("MT5", actionable=True))
            app.wait_until(lambda: app.showing("Connected & Verified"), what="the terminal dialog's connect")
            app.screenshot("mt5_dialog")
            app.wait_until(lambda: not app.showing("Connected & Verified"), what="the terminal dialog closed")
            print("ok: the terminal dialog connects the linked account by itself")

            app.act(app.find("Switch API", actionable=True))
            app.wait_until(lambda: app.showing("Saved API Keys"), what="the saved-keys dialog")
            app.screenshot("api_key_manager")
            press_escape()
            app.wait_until(lambda: not app.showing("Saved API Keys"), what="the saved-keys dialog closed")
            print("ok: the saved-keys dialog")

            app.act(app.find("Trade", actionable=True))
            start = app.find_all("START TRADING", actionable=True)
            if not start:
                print("skip: this build has no START control")
                return SKIPPED
            app.act(start[0])
            app.act(app.find("System", actionable=True))
            wait_for_log(app, "Auto-trading STARTED (ML Mode)")
            app.wait_until(lambda: "TRADE OPENED: " in app.text(log_view(app)), timeout=90,
                           what="a trade line in the log view")
            app.screenshot("trading")
            print("ok: START traded a service signal")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
