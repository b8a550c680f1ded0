"""Role-based trading as a user does it, over the accessibility bus: sign in with the demo token, the
simulated terminal connects by itself, the user chooses "Role-Based" and presses INITIALIZE & START;
the log view shows the back-test of each symbol, the validated symbols, and then a role-based trade,
which the simulated terminal holds with the role-based magic number; STOP ends the loop.

The simulated market lets the forex majors trend (MAROVINTEX_SIM_TRENDS): on the usual market the
back-test rarely passes a symbol. Exit code 77 (CTest: skipped) during the forex weekend, when no
major can be traded."""

import datetime
import re
import sys
import time

from mvx_e2e import E2EError, Program, StandInService
from test_paper_trading import press, show, sign_in

SKIPPED = 77
TRENDS = "EURUSD,GBPUSD,USDJPY,AUDUSD,USDCAD,NZDUSD,EURGBP,EURJPY"
ACCOUNT = 51000101
MAGIC = 123457


def forex_weekend(now):
    """Friday 20:00 to Sunday 23:00 UTC: the majors close within it, whatever the summer time."""
    weekday, hour = now.weekday(), now.hour
    return (weekday == 4 and hour >= 20) or weekday == 5 or (weekday == 6 and hour < 23)


def role_positions(app):
    for account in app.sim_state()["accounts"]:
        if account["login"] == ACCOUNT:
            return [p for p in account["positions"] if p.get("magic") == MAGIC]
    return []


def start_role_based(app):
    show(app, "Trade")
    mode = app.find("Role-Based", "radio button")
    app.act(mode)
    app.wait_until(lambda: app.checked(mode), what="role-based mode chosen")
    press(app, "INITIALIZE & START")
    app.wait_for_log("Initializing role-based trading...")
    print("ok: INITIALIZE & START in role-based mode")


def back_tests_shown(app):
    view = app.wait_for_log("INITIALIZATION COMPLETE", timeout=120)
    tried = re.findall(r"Backtesting (\S+) \((\d+)/(\d+)\)\.\.\.", view)
    if not tried:
        raise E2EError("no back-test progress in the log view")
    passed = re.findall(r"  PASSED: (\S+) - WR: ([\d.]+)%, PF: ([\d.]+)", view)
    failed = re.findall(r"  FAILED: (\S+) - (.+)", view)
    count = re.search(r"Validated symbols: (\d+)", view)
    if not count or int(count.group(1)) != len(passed) or not passed:
        raise E2EError("validated symbols: %s, passed lines: %s" % (count and count.group(1), passed))
    print("ok: %d symbols back-tested, %d passed (%s), %d failed" %
          (len(tried), len(passed), ", ".join(p[0] for p in passed), len(failed)))
    return [p[0] for p in passed]


def trades(app, passed):
    # The loop scans at once and then every minute; a validated symbol whose rules do not fire on
    # the newest bar trades at a later scan.
    view = app.wait_for_log("ROLE-BASED TRADE: ", timeout=150)
    lines = [line for line in view.splitlines() if "ROLE-BASED TRADE: " in line]
    traded = {re.search(r"ROLE-BASED TRADE: (?:BUY|SELL) (\S+) ", line).group(1) for line in lines}
    if not traded <= set(passed):
        raise E2EError("traded %s, validated %s" % (sorted(traded), passed))
    app.wait_until(lambda: {p["symbol"] for p in role_positions(app)} & traded,
                   what="a role-based position in the terminal")
    app.wait_until(lambda: app.showing("BOT: Running"), what="the bot shown running")
    print("ok: %d role-based trade(s) (%s); the terminal holds them with magic %d" %
          (len(lines), ", ".join(sorted(traded)), MAGIC))


def stop(app):
    press(app, "STOP TRADING")
    app.wait_for_log("Role-Based trading STOPPED")
    app.wait_until(lambda: app.showing("BOT: Stopped"), what="the bot shown stopped")
    print("ok: STOP ended role-based trading")


def main(program):
    started = time.monotonic()
    if forex_weekend(datetime.datetime.now(datetime.timezone.utc)):
        print("skip: the forex markets are closed")
        return SKIPPED
    with StandInService(program) as service:
        env = {"MAROVINTEX_API_URL": service.url, "MAROVINTEX_DEMO_TOKEN": service.demo_token,
               "SDL_AUDIODRIVER": "dummy", "MAROVINTEX_SIM_TRENDS": TRENDS}
        with Program(program, env=env) as app:
            sign_in(app)
            start_role_based(app)
            passed = back_tests_shown(app)
            trades(app, passed)
            app.screenshot("role_based_trading")
            stop(app)
    print("ok: the whole run took %.0f s" % (time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
