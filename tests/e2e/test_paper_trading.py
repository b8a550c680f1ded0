"""Paper trading as a user does it, over the accessibility bus: sign in with the demo token, the
simulated terminal connects by itself, START in signal mode trades the stand-in's signals, the
trades show in the log view and on the positions page, the P&L chart records the floating profit,
a stop closes a position ("SL Hit" or "TP Hit") and the journal closes its row, the statistics page
counts it, CLOSE ALL POSITIONS empties the account, and the user signs out.

The stand-in serves forex signals on a lively market (MAROVINTEX_SIM_VOLATILITY) whose stops on
EURUSD and GBPUSD sit as near as the program lets them (hit within seconds), and on USDJPY and
AUDUSD far away (left for CLOSE ALL). Exit code 77 (CTest: skipped) when the stand-in has no signal because those markets
are closed (the forex weekend)."""

import sys
import time

from mvx_e2e import E2EError, Program, StandInService

SKIPPED = 77
# A market twenty times as lively as usual (the program's simulated terminal gets the same factor).
# Spreads stay as they are, so a stop at the executor's least distance (three spreads) is reached
# within seconds; stops thirty 15-minute ranges away are not reached in hours.
TIGHT = {"stop_atr_multiple": 0.01, "target_atr_multiple": 0.01}
WIDE = {"stop_atr_multiple": 30, "target_atr_multiple": 30}
VOLATILITY = 20
CONFIG = {
    "volatility": VOLATILITY,
    "signals": {
        "instruments": ["EURUSD", "GBPUSD", "USDJPY", "AUDUSD"],
        "max_signals": 4,
        "min_confidence": 0.0,
        "instrument_stops": {"EURUSD": TIGHT, "GBPUSD": TIGHT, "USDJPY": WIDE, "AUDUSD": WIDE},
    },
}
ACCOUNT = 51000101


def open_positions(app):
    """The positions of the simulated account as its state file has them."""
    for account in app.sim_state()["accounts"]:
        if account["login"] == ACCOUNT:
            return account["positions"]
    return []


def press(app, name):
    """Presses the button of that name that is on screen."""
    app.act(app.find(name, actionable=True, shown=True))


def show(app, page):
    press(app, page)
    app.wait_until(lambda: app.showing(page + " page"), what="the %s page" % page)


def answer_box(app, button):
    """Presses a button of the message box that is open now."""
    app.act(app.find(button, "push button", actionable=True, shown=True))


def sign_in(app):
    demo = app.find("Use Demo Token", actionable=True)
    guide = app.find("Got it, let's trade!", actionable=True)
    app.wait_until(lambda: app.showing("Got it, let's trade!"), what="the start-up guide")
    app.act(guide)
    app.wait_until(lambda: not app.showing("Got it, let's trade!"), what="the guide closed")
    app.act(demo)
    app.wait_until(lambda: not app.showing("Use Demo Token"), what="the sign-in dialog closed")
    app.wait_for_log("Logged in as: Demo Trader")
    app.wait_for_log("MT5 Auto-Connected: Demo Trader")
    print("ok: signed in with the demo token; the terminal connected by itself")


def start_signal_trading(app):
    show(app, "Trade")
    mode = app.find("ML Signals", "radio button")
    if not app.checked(mode):
        app.act(mode)
        app.wait_until(lambda: app.checked(mode), what="signal mode chosen")
    press(app, "START TRADING")
    app.wait_for_log("Auto-trading STARTED (ML Mode)")
    app.wait_until(lambda: app.showing("BOT: Running"), what="the bot shown running")
    print("ok: START in signal mode")


def trades_opened(app):
    view = app.wait_for_log("TRADE OPENED: ", timeout=60)
    opened = [line for line in view.splitlines() if "TRADE OPENED: " in line]
    app.wait_until(lambda: open_positions(app), what="a position in the terminal")
    symbols = {p["symbol"] for p in open_positions(app)}
    print("ok: %d trade(s) opened in the log view; the terminal holds %s" % (len(opened), sorted(symbols)))
    return symbols


def positions_page_lists(app, symbols):
    show(app, "Trade")
    table = app.find("Open positions", "table")

    def listed():
        shown = {row[0] for row in app.table_rows(table) if row}
        return shown if shown & symbols else None

    shown = app.wait_until(listed, what="a terminal position on the positions page")
    print("ok: the positions page lists %s" % sorted(shown))


def chart_moves(app):
    show(app, "P&L Chart")
    chart = app.find("P&L chart")

    def readings():
        chart.clear_cache()
        words = chart.description or ""
        return int(words.split()[0]) if words and words[0].isdigit() else 0

    first = app.wait_until(readings, what="a reading on the P&L chart")
    app.wait_until(lambda: readings() >= first + 2, timeout=30, what="the P&L chart recording on")
    chart.clear_cache()
    print("ok: the P&L chart records (%s)" % chart.description)


def stop_hit(app):
    view = app.wait_until(
        lambda: (lambda t: t if ("SL Hit: " in t or "TP Hit: " in t) else None)(app.log_now()),
        timeout=120, what="a position closed by its stop ('SL Hit' or 'TP Hit')")
    hit = next(line for line in view.splitlines() if "SL Hit: " in line or "TP Hit: " in line)
    closed = app.wait_until(
        lambda: app.journal("SELECT * FROM trades WHERE status = 'closed' AND account_id = ?", (str(ACCOUNT),)),
        what="a closed trade in the journal")
    row = closed[0]
    if row["close_price"] is None or row["close_time"] is None:
        raise E2EError("the journal's closed row lacks its close: %s" % row)
    history = app.sim_history()
    outs = [h["deal"] for h in history if "deal" in h and h["deal"]["entry"] == 1
            and h["deal"]["position_id"] == row["ticket"]]
    if not outs:
        raise E2EError("the terminal has no closing deal of ticket %s" % row["ticket"])
    net = sum(d["profit"] + d["commission"] + d["swap"] for d in outs)
    if abs(net - row["profit"]) > 0.011:
        raise E2EError("journal profit %s, terminal %s for ticket %s" % (row["profit"], net, row["ticket"]))
    print("ok: %s; journal row %s %s closed at %s with %.2f" % (hit.strip(), row["ticket"], row["symbol"],
                                                            row["close_price"], row["profit"]))
    return row


def statistics_show(app, row):
    show(app, "Statistics")
    press(app, "Refresh")
    total = [acc for acc in app.find_all("Total Trades") if acc.getRoleName() == "label"]

    def counted():
        for acc in total:
            acc.clear_cache()
            value = (acc.description or "").strip()
            if value.isdigit() and int(value) >= 1:
                return int(value)
        return None

    trades = app.wait_until(counted, what="the statistics page counting the closed trade")
    print("ok: the statistics page counts %d trade(s) (ticket %s among them)" % (trades, row["ticket"]))


def close_all(app):
    if not open_positions(app):
        # Every position closed by its stop already: START's next cycle opens the wide ones again.
        app.wait_until(lambda: open_positions(app), timeout=60, what="an open position to close")
    show(app, "Trade")
    press(app, "CLOSE ALL POSITIONS")
    answer_box(app, "Yes")
    app.wait_for_log("Closed ")
    press(app, "STOP TRADING")
    app.wait_for_log("Auto-trading STOPPED")
    # A cycle that was under way when CLOSE ALL came may have opened one more: close it too.
    if open_positions(app):
        press(app, "CLOSE ALL POSITIONS")
        answer_box(app, "Yes")
    app.wait_until(lambda: not open_positions(app), timeout=15,
                   what="no position left in the terminal (left: %s)" % open_positions(app))
    table = app.find("Open positions", "table")
    app.wait_until(lambda: not any(row and row[0] for row in app.table_rows(table)),
                   what="the positions page empty")
    left = app.journal("SELECT ticket FROM trades WHERE status = 'open' AND account_id = ?", (str(ACCOUNT),))
    app.wait_until(lambda: not app.journal("SELECT ticket FROM trades WHERE status = 'open'"),
                   what="every journal row closed (open: %s)" % left)
    print("ok: CLOSE ALL POSITIONS emptied the account; every journal row is closed")


def sign_out(app):
    press(app, "Switch API")
    press(app, "Logout (Clear Current Key)")
    answer_box(app, "Yes")
    app.wait_for_log("Logged out successfully")
    app.wait_until(lambda: app.showing("Use Demo Token"), what="the sign-in dialog after the sign-out")
    print("ok: signed out; the sign-in dialog is back")


def main(program):
    started = time.monotonic()
    with StandInService(program, config=CONFIG) as service:
        status, answer = service.get("/api/signals/active", service.demo_token)
        if status != 200:
            raise E2EError("the stand-in answers %s to the signal list" % status)
        if not answer["signals"]:
            print("skip: the stand-in has no signal now (its markets are closed)")
            return SKIPPED
        env = {"MAROVINTEX_API_URL": service.url, "MAROVINTEX_DEMO_TOKEN": service.demo_token,
               "SDL_AUDIODRIVER": "dummy", "MAROVINTEX_SIM_VOLATILITY": str(VOLATILITY)}
        with Program(program, env=env) as app:
            sign_in(app)
            start_signal_trading(app)
            symbols = trades_opened(app)
            positions_page_lists(app, symbols)
            chart_moves(app)
            app.screenshot("paper_trading_chart")
            row = stop_hit(app)
            statistics_show(app, row)
            app.screenshot("paper_trading_statistics")
            close_all(app)
            sign_out(app)
    print("ok: the whole run took %.0f s" % (time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
