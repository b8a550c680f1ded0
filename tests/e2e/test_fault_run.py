"""The real program trading on paper for a while against a stand-in service and a simulated
terminal that both misbehave: the terminal requotes, loses order answers, drops sends, fails reads
and goes away for six seconds now and then (MAROVINTEX_SIM_FAULTS); the service answers the
signal list with 503, breaks its answer off, and once answers only after the program's time-out.
Then, from the simulated terminal's state file and history and from the journal:

  - no instrument ever held two positions at once (each comes from one signal at a time);
  - never more than 15 positions were open at once;
  - no position was opened on an instrument while the journal held it blocked;
  - every position the terminal holds or held is in the journal;
  - and the program still answers on the accessibility bus (STOP, a page change, the log view).

MVX_E2E_FAULT_SECONDS sets how long it trades once the faults begin (default 90; a long run:
600), MVX_E2E_FAULT_SEED the faults' seed (default 1). Exit code 77 (CTest: skipped) while the
forex markets of its signals are closed."""

import datetime
import os
import sys
import time

from mvx_e2e import E2EError, Program, StandInService

SKIPPED = 77
ACCOUNT = 51000101
MAX_RUNNING = 15
SECONDS = int(os.environ.get("MVX_E2E_FAULT_SECONDS", "90"))
SEED = int(os.environ.get("MVX_E2E_FAULT_SEED", "1"))
FAULTS_AFTER_MS = 20000  # the sign-in and its connection come first
VOLATILITY = 20

PAIRS = ["EURUSD", "GBPUSD", "USDJPY", "USDCHF", "AUDUSD", "USDCAD", "NZDUSD", "EURGBP", "EURJPY",
         "GBPJPY", "EURCHF", "EURAUD", "EURCAD", "AUDJPY", "AUDCAD", "CHFJPY", "GBPCHF", "NZDJPY"]
TIGHT = {"stop_atr_multiple": 0.01, "target_atr_multiple": 0.01}  # hit within seconds
WIDE = {"stop_atr_multiple": 30, "target_atr_multiple": 30}  # held to the end
CONFIG = {
    "volatility": VOLATILITY,
    "signals": {
        "instruments": PAIRS,
        "max_signals": len(PAIRS),
        "min_confidence": 0.0,
        "instrument_stops": {p: (TIGHT if i % 2 == 0 else WIDE) for i, p in enumerate(PAIRS)},
    },
    "faults": [
        {"path": "/api/signals/active", "delay_ms": 31000, "every": 3, "times": 1},
        {"path": "/api/signals/active", "status": 503, "every": 3},
        {"path": "/api/signals/active", "drop_connection": True, "every": 4},
        {"path": "/api/signals/active", "status": 502, "every": 5},
    ],
}
TERMINAL_FAULTS = ("requote=0.08,lost_answer=0.05,dropped_send=0.03,read_failure=0.01,disconnect=0.002,"
                   "outage_ms=6000,after_ms=%d,seed=%d" % (FAULTS_AFTER_MS, SEED))


def standard(symbol):
    """The instrument of a broker name (the simulated kestrel broker adds an "m")."""
    return symbol[:-1] if symbol.endswith("m") else symbol


def press(app, name, timeout=None):
    app.act(app.find(name, actionable=True, shown=True, timeout=timeout))


def positions_of(app):
    """Every position the terminal held or holds: ticket -> (instrument, opened ms, closed ms or
    None), from the deals of the history; those still open are in the state file too."""
    held = {}
    for line in app.sim_history():
        deal = line.get("deal")
        if not deal or line.get("login") != ACCOUNT or deal["type"] not in (0, 1):
            continue
        ticket = deal["position_id"]
        symbol, opened, closed = held.get(ticket, (deal["symbol"], None, None))
        if deal["entry"] == 0:
            opened = deal["time_msc"]
        elif deal["entry"] == 1:
            closed = deal["time_msc"]
        held[ticket] = (symbol, opened, closed)
    still_open = set()
    for account in app.sim_state()["accounts"]:
        if account["login"] == ACCOUNT:
            still_open = {p["ticket"] for p in account["positions"]}
    for ticket in still_open:
        if ticket not in held or held[ticket][1] is None:
            raise E2EError("the terminal holds position %s without its opening deal" % ticket)
        if held[ticket][2] is not None:
            raise E2EError("position %s is open and has a closing deal" % ticket)
    return held


def check_overlaps(held):
    """At most one position per instrument and at most MAX_RUNNING in all, at every moment."""
    events = []
    for ticket, (symbol, opened, closed) in held.items():
        events.append((opened, 1, ticket, symbol))
        events.append((closed if closed is not None else float("inf"), -1, ticket, symbol))
    events.sort(key=lambda e: (e[0], e[1]))  # a close at the same moment comes first
    running = {}
    most = 0
    for when, step, ticket, symbol in events:
        key = standard(symbol)
        if step == 1:
            if key in running:
                raise E2EError("%s held positions %s and %s at once" % (key, running[key], ticket))
            running[key] = ticket
            most = max(most, len(running))
            if len(running) > MAX_RUNNING:
                raise E2EError("%d positions were open at once: %s" % (len(running), sorted(running)))
        else:
            running.pop(key, None)
    return most


def check_blocks(app, held):
    blocks = app.journal("SELECT symbol, blocked_at, reset_at FROM blocked_symbols")
    for block in blocks:
        since = datetime.datetime.fromisoformat(block["blocked_at"]).replace(tzinfo=datetime.timezone.utc)
        until = datetime.datetime.fromisoformat(block["reset_at"]).replace(tzinfo=datetime.timezone.utc)
        for ticket, (symbol, opened, _) in held.items():
            at = datetime.datetime.fromtimestamp(opened / 1000.0, datetime.timezone.utc)
            if standard(symbol) == block["symbol"] and since < at < until:
                raise E2EError("position %s on %s opened at %s while blocked since %s" %
                               (ticket, symbol, at, since))
    return len(blocks)


def check_journal(app, held):
    journaled = {row["ticket"] for row in app.journal("SELECT ticket FROM trades")}
    missing = sorted(set(held) - journaled)
    if missing:
        raise E2EError("positions the terminal held are not in the journal: %s" %
                       ", ".join("%s %s" % (t, held[t][0]) for t in missing))
    return len(journaled)


def main(program):
    started = time.monotonic()
    with StandInService(program, config=CONFIG) as service:
        status, answer = service.get("/api/signals/active", service.demo_token)
        if status == 200 and not answer["signals"]:
            print("skip: the stand-in has no signal now (its markets are closed)")
            return SKIPPED
        env = {"MAROVINTEX_API_URL": service.url, "MAROVINTEX_DEMO_TOKEN": service.demo_token,
               "SDL_AUDIODRIVER": "dummy", "MAROVINTEX_SIM_VOLATILITY": str(VOLATILITY),
               "MAROVINTEX_SIM_FAULTS": TERMINAL_FAULTS}
        with Program(program, env=env) as app:
            press(app, "Got it, let's trade!")
            press(app, "Use Demo Token")
            app.wait_for_log("MT5 Auto-Connected: Demo Trader")
            press(app, "START TRADING")
            app.wait_for_log("Auto-trading STARTED (ML Mode)")
            print("ok: signed in, connected, START (faults from %.0f s after the start, seed %d)" %
                  (FAULTS_AFTER_MS / 1000.0, SEED))

            # Trade through the faults, watching the limits as the terminal's files show them.
            end = time.monotonic() + FAULTS_AFTER_MS / 1000.0 + SECONDS
            most = 0
            while time.monotonic() < end:
                most = max(most, check_overlaps(positions_of(app)))
                look = min(end, time.monotonic() + 5)
                app.wait_until(lambda: time.monotonic() >= look, timeout=10, what="the next look")
            print("ok: %d s of trading through the faults, at most %d positions at once" % (SECONDS, most))

            # Still answering: STOP (after a cycle that may be waiting on the service), a page. STOP
            # stays offered while the bot runs, also when the program gave the terminal up after
            # three polls without it.
            given_up = "MT5 disconnected - click MT5 button to reconnect"

            def controls():
                if app.find_all("STOP TRADING", actionable=True, shown=True):
                    return "running"
                if app.find_all("START TRADING", actionable=True, shown=True):
                    return "stopped"
                return "given up" if given_up in app.log_now() else None

            state = app.wait_until(controls, timeout=120, what="the home controls")
            if state == "running":
                press(app, "STOP TRADING", timeout=120)
                app.wait_for_log("Auto-trading STOPPED", timeout=120)
            elif state == "stopped":
                raise E2EError("trading stopped by itself")
            else:
                print("   the terminal stayed away for three polls: the program gave it up")
            press(app, "System", timeout=60)
            app.wait_until(lambda: app.showing("System page"), timeout=60, what="the System page")
            print("ok: the program answers: the home controls and the System page")

            # The monitor's next polls journal what it has not seen yet; then everything must hold.
            def settled():
                held = positions_of(app)
                journaled = {row["ticket"] for row in app.journal("SELECT ticket FROM trades")}
                return set(held) <= journaled

            try:
                app.wait_until(settled, timeout=30, what="the journal catching up")
            except E2EError:
                pass  # check_journal below names what is missing
            held = positions_of(app)
            most = max(most, check_overlaps(held))
            blocks = check_blocks(app, held)
            journaled = check_journal(app, held)
            print("ok: %d positions held, at most %d at once, %d instrument block(s) kept, all %d in the "
                  "journal (%d journal rows)" % (len(held), most, blocks, len(held), journaled))
            # What the program went through, from its debug log.
            debug = app.debug_log()
            service_faults = {kind: debug.count("of GET /api/signals/active after " + kind)
                              for kind in ("read time-out", "status 503", "status 502", "connection failure")}
            terminal_faults = {"requotes": debug.count("Requote (code: 10004)"),
                               "sends without answer": debug.count("order_send returned no result"),
                               "terminal away": debug.count("MT5 connection lost")}
            print("   service faults met: %s" % service_faults)
            print("   terminal faults met: %s" % terminal_faults)
            # The faults come by chance per call, so a short run on a busy machine may miss one kind;
            # a run that met none at all proves nothing.
            if not sum(service_faults.values()) and not sum(terminal_faults.values()):
                raise E2EError("the run met no fault of the service or of the terminal")
            if not held:
                raise E2EError("no position was opened in the whole run")
    print("ok: the whole run took %.0f s" % (time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
