"""The navigation bar works for assistive tools: each button's action shows its page."""

import sys

from mvx_e2e import E2EError, Program

PAGES = ["System", "Notifications", "P&L Chart", "Trade"]


def main(program):
    with Program(program) as app:
        app.find("Trade page")
        if not app.showing("Trade page"):
            raise E2EError("the Trade page is not the first page shown")
        for name in PAGES:
            button = app.find(name, actionable=True)
            done = app.act(button)
            app.wait_until(lambda: app.showing(name + " page"),
                           what="the %s page after the button's %s action" % (name, done))
            app.wait_until(lambda: app.checked(button), what="the %s button checked" % name)
            others = [p for p in PAGES if p != name and app.showing(p + " page")]
            if others:
                raise E2EError("%s shown together with %s" % (others, name))
            print("ok: %s (%s)" % (name, done))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
