"""Drives the real program as assistive tools see it, over the accessibility bus (AT-SPI).

Run inside a private session bus and X server, for instance
    dbus-run-session -- xvfb-run -a -s "-screen 0 1400x900x24" python3 test_x.py PROGRAM

    with Program(path) as app:
        button = app.find("System", actionable=True)      # by accessible name
        app.act(button)                                     # its first action (Press/Toggle)
        app.wait_until(lambda: app.showing("System page"))

The program starts in a fresh HOME and program folder (logs land there: app.program_dir), with the
simulated terminal and no keyring. Waits poll the bus until a deadline; nothing sleeps blindly.

    with StandInService(program) as service:           # the stand-in web service on 127.0.0.1
        with Program(path, env={"MAROVINTEX_API_URL": service.url}) as app: ...

app.screenshot(name) saves the screen as NAME.png in the folder MVX_E2E_SHOTS names (nothing
without it); app.text(acc) reads an accessible's text (the log view's lines), app.wait_for_log(line)
waits for a line in the log view, app.table_rows(acc) reads a table's cells.

StandInService(program, config={...}) serves that configuration instead of the demo one (its
users are the demo users unless it names its own). After the run, what the program left behind is
read from its HOME while it still runs: app.journal(sql) queries the SQLite journal,
app.sim_state() and app.sim_history() the simulated terminal's state file and its history.
"""

import json
import os
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import time

import pyatspi
from gi.repository import GLib

# Waits poll, so a long deadline costs a passing test nothing; on a loaded machine the session's
# services (the keyring's activation above all) can take half a minute to answer.
DEFAULT_TIMEOUT = 60.0


class E2EError(AssertionError):
    pass


def pump_events():
    """Lets the accessibility library take in what the bus has sent (new applications, changes);
    without it the cached tree never learns of them."""
    context = GLib.MainContext.default()
    while context.pending():
        context.iteration(False)


class StandInService:
    """The stand-in web service built beside the program, on a free port of 127.0.0.1, with its
    demo configuration; demo_token is the first demo user's token."""

    def __init__(self, program, timeout=DEFAULT_TIMEOUT, config=None):
        self.bin_dir = os.path.dirname(os.path.abspath(program))
        self.timeout = timeout
        self.config = config
        self.proc = None

    def __enter__(self):
        self._tmp = tempfile.mkdtemp(prefix="mvx_service_")
        port_file = os.path.join(self._tmp, "port")
        config = os.path.join(self.bin_dir, "demo_config.json")
        with open(config, "rb") as f:
            demo = json.load(f)
        if self.config is not None:
            own = dict(self.config)
            own.setdefault("users", demo["users"])
            own.setdefault("seed", demo.get("seed", 20240611))
            config = os.path.join(self._tmp, "config.json")
            with open(config, "w") as f:
                json.dump(own, f)
            demo = own
        self.demo_token = demo["users"][0]["token"]
        self.log_file = open(os.path.join(self._tmp, "service.log"), "wb")
        self.proc = subprocess.Popen(
            [os.path.join(self.bin_dir, "marovintex_service"), "--port", "0", "--port-file", port_file,
             "--config", config], stdout=self.log_file, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + self.timeout
        while not (os.path.exists(port_file) and os.path.getsize(port_file) > 0):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.__exit__(None, None, None)
                raise E2EError("the stand-in service did not start")
            time.sleep(0.05)
        with open(port_file) as f:
            self.url = "http://127.0.0.1:%d" % int(f.read().strip())
        return self

    def get(self, path, token=None):
        """A GET of the service as the program sends it; the answer's status and JSON body."""
        import urllib.error
        import urllib.request
        request = urllib.request.Request(self.url + path)
        if token:
            request.add_header("Authorization", "Bearer " + token)
        try:
            with urllib.request.urlopen(request, timeout=self.timeout) as answer:
                return answer.status, json.loads(answer.read().decode("utf-8"))
        except urllib.error.HTTPError as e:
            return e.code, None

    def log(self):
        self.log_file.flush()
        with open(os.path.join(self._tmp, "service.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def __exit__(self, exc_type, exc, tb):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=self.timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log_file.close()
        shutil.rmtree(self._tmp, ignore_errors=True)
        return False


class Program:
    def __init__(self, path, env=None, timeout=DEFAULT_TIMEOUT):
        self.path = path
        self.extra_env = env or {}
        self.timeout = timeout
        self.proc = None
        self.root = None
        self._tmp = None

    # -- life cycle -------------------------------------------------------------------------------

    def __enter__(self):
        self._tmp = tempfile.mkdtemp(prefix="mvx_e2e_")
        self.home = os.path.join(self._tmp, "home")
        self.program_dir = os.path.join(self._tmp, "program")
        os.makedirs(self.home)
        os.makedirs(self.program_dir)
        env = dict(os.environ)
        env.update({
            "HOME": self.home,
            "MAROVINTEX_PROGRAM_DIR": self.program_dir,
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "QT_QPA_PLATFORM": "xcb",
            "ASAN_OPTIONS": env.get("ASAN_OPTIONS", "detect_leaks=0"),
        })
        env.update(self.extra_env)
        self.log_file = open(os.path.join(self._tmp, "console.log"), "wb")
        self.proc = subprocess.Popen([self.path], env=env, stdout=self.log_file, stderr=subprocess.STDOUT)
        try:
            # The accessibility bus is first used once the window is up: a program that starts
            # after this process has already asked the bus for its applications is never listed.
            self.wait_until(lambda: self._alive() and "Main window shown" in self.debug_log(),
                            what="the main window")
            self.root = self.wait_until(self._find_application, what="the program on the accessibility bus")
        except BaseException as e:
            self.__exit__(type(e), e, None)
            raise
        return self

    def __exit__(self, exc_type, exc, tb):
        try:
            if self.proc and self.proc.poll() is None:
                self.proc.send_signal(signal.SIGTERM)
                try:
                    self.proc.wait(timeout=self.timeout)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
        finally:
            self.log_file.close()
            if exc_type is not None:
                print("---- program output ----")
                print(self.console())
                print("---- debug log ----")
                print(self.debug_log())
            shutil.rmtree(self._tmp, ignore_errors=True)
        return False

    def console(self):
        with open(os.path.join(self._tmp, "console.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def debug_log(self):
        try:
            with open(os.path.join(self.program_dir, "gui_debug.log"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    # -- finding and acting -----------------------------------------------------------------------

    def _alive(self):
        if self.proc.poll() is not None:
            raise E2EError("the program ended with %s before it appeared" % self.proc.returncode)
        return True

    def _find_application(self):
        self._alive()
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            try:
                if app is not None and app.get_process_id() == self.proc.pid and app.childCount > 0:
                    return app
            except Exception:
                continue
        return None

    def wait_until(self, predicate, timeout=None, what="the condition"):
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            value = predicate()
            if value:
                return value
            if time.monotonic() > deadline:
                raise E2EError("timed out waiting for %s" % what)
            time.sleep(0.1)
            pump_events()

    def find_all(self, name, role=None, actionable=False, shown=False):
        """Every accessible under the program whose name is `name` (and role name `role`; with
        actionable, only those that offer an action; with shown, only those on screen: two pages
        may each have a button of that name). Read afresh, not from the library's cache."""
        found = []
        self.root.clear_cache()

        def match(acc):
            try:
                if acc.name != name or (role is not None and acc.getRoleName() != role):
                    return False
                if shown and not acc.getState().contains(pyatspi.STATE_SHOWING):
                    return False
                return not actionable or acc.queryAction().nActions > 0
            except Exception:
                return False

        stack = [self.root]
        while stack:
            acc = stack.pop()
            if acc is None:
                continue
            if match(acc):
                found.append(acc)
            # One child that cannot be read (gone since the list was read) hides none of its siblings.
            try:
                count = acc.childCount
            except Exception:
                continue
            for i in range(count):
                try:
                    stack.append(acc.getChildAtIndex(i))
                except Exception:
                    continue
        return found

    def find(self, name, role=None, timeout=None, actionable=False, shown=False):
        return self.wait_until(lambda: (self.find_all(name, role, actionable, shown) or [None])[0], timeout,
                               what="'%s'%s" % (name, " (%s)" % role if role else ""))

    def actions(self, acc):
        action = acc.queryAction()
        return [action.getName(i) for i in range(action.nActions)]

    def act(self, acc, name=None):
        """Performs the named action, or the first one (what a screen reader's activate does)."""
        action = acc.queryAction()
        names = [action.getName(i) for i in range(action.nActions)]
        if not names:
            raise E2EError("'%s' offers no action" % acc.name)
        index = 0 if name is None else names.index(name)
        if not action.doAction(index):
            raise E2EError("action %s of '%s' was refused" % (names[index], acc.name))
        return names[index]

    def showing(self, name, role=None):
        """True when an accessible of that name is on screen (visible and showing)."""
        for acc in self.find_all(name, role):
            states = acc.getState()
            if states.contains(pyatspi.STATE_SHOWING) and states.contains(pyatspi.STATE_VISIBLE):
                return True
        return False

    def text(self, acc):
        """The whole text of a text accessible (a log view, a label), read afresh."""
        acc.clear_cache()
        try:
            t = acc.queryText()
            return t.getText(0, t.characterCount)
        except Exception:
            return acc.name or ""

    def screenshot(self, name):
        """Saves the whole screen as NAME.png in MVX_E2E_SHOTS, when that names a folder."""
        folder = os.environ.get("MVX_E2E_SHOTS")
        if not folder:
            return None
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name + ".png")
        subprocess.run(["import", "-window", "root", path], check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return path

    # -- the log view and tables ---------------------------------------------------------------

    def log_now(self):
        """The log view's text, or "" while it cannot be read (the window busy with a signal cycle,
        which holds the GUI thread while it waits on the service): for waits with their own time
        limit, which a nested wait for the view would cut short."""
        for acc in self.find_all("Terminal log"):
            try:
                return self.text(acc)
            except Exception:
                return ""
        return ""

    def wait_for_log(self, line, timeout=None):
        """Waits for a line (any part of it) in the log view; returns the view's text."""
        def seen():
            text = self.log_now()
            return text if line in text else None
        return self.wait_until(seen, timeout=timeout, what="'%s' in the log view" % line)

    def table_rows(self, acc):
        """A table's cells, row by row, as texts (a cell's name, else its text)."""
        acc.clear_cache()
        table = acc.queryTable()
        rows = []
        for r in range(table.nRows):
            row = []
            for c in range(table.nColumns):
                cell = table.getAccessibleAt(r, c)
                row.append("" if cell is None else (cell.name or self.text(cell)))
            rows.append(row)
        return rows

    # -- what the program keeps in its HOME -------------------------------------------------------

    @property
    def app_data(self):
        return os.path.join(self.home, ".config", "marovintex")

    def journal(self, sql, args=()):
        """Rows of a query on the program's journal (as dictionaries), read-only beside the
        running program."""
        path = os.path.join(self.app_data, "trading_stats.db")
        db = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=10)
        try:
            db.row_factory = sqlite3.Row
            return [dict(r) for r in db.execute(sql, args)]
        finally:
            db.close()

    def sim_state_file(self):
        return self.extra_env.get("MAROVINTEX_SIM_STATE") or os.path.join(self.app_data,
                                                                          "simulated_terminal.json")

    def sim_state(self):
        with open(self.sim_state_file()) as f:
            return json.load(f)

    def sim_history(self):
        """The simulated terminal's orders and deals, one dictionary per history line."""
        try:
            with open(self.sim_state_file() + ".history") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def checked(self, acc):
        acc.clear_cache()
        states = acc.getState()
        return states.contains(pyatspi.STATE_CHECKED) or states.contains(pyatspi.STATE_PRESSED)
