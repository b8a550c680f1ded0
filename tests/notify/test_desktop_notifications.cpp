// System toasts through the freedesktop notification service, checked against a stand-in service on
// a private session bus that the test starts.
#include <gmock/gmock.h>

#include "notify/freedesktop_notifier.h"
#include "notify_test_support.h"
#include "standin_notification_service.h"

namespace mvx::notify {
namespace {

using ::testing::HasSubstr;

class DesktopNotifications : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against an
    // empty address.
    void SetUp() override { ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon did not start"; }

    // A manager as the program makes it, with the shipped sounds and icons, sending every toast to
    // the desktop.
    std::unique_ptr<NotificationManager> make() {
        auto m = std::make_unique<NotificationManager>(std::filesystem::path(MVX_SHIPPED_DATA_DIR) / "sounds",
                                                       std::make_shared<FreedesktopNotifier>(bus.address()));
        m->set_use_custom_toast(false);
        return m;
    }

    // SDL's dummy driver lets the manager open audio and load the real sounds on a machine without
    // a sound device.
    test::ScopedEnv driver{"SDL_AUDIODRIVER", std::string("dummy")};
    // Being a fixture member, the bus is new for each test and outlives the service object that a
    // test creates in its body.
    test::PrivateSessionBus bus;
};

TEST_F(DesktopNotifications, TradeEventReachesTheNotificationService) {
    // The service has to be on the bus before make() runs, because the manager looks for it while
    // being constructed and switches toasts off if it is absent.
    test::StandInService service(bus.address());
    ASSERT_TRUE(service.registered());
    test::LogCapture logs;
    auto m = make();
    EXPECT_TRUE(logs.contains("Toast notification system initialized (org.freedesktop.Notifications)"));
    EXPECT_EQ(m->get_status().toast_library, "org.freedesktop.Notifications");
    EXPECT_EQ(m->get_status().sounds_loaded, 8);

    m->notify_tp_hit("EURUSD", 12.5);
    // Toasts are sent in the background. Waiting after each one keeps the order fixed, so calls[0]
    // is the take profit and calls[1] the error.
    m->wait_for_system_toasts();
    m->notify_error("P&L", "<b>lost</b>");  // plain text: this service reads no markup
    m->wait_for_system_toasts();

    auto calls = service.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].app_name, "Marovintex Trading Bot");
    EXPECT_EQ(calls[0].summary, "Marovintex - Take Profit Hit");
    EXPECT_EQ(calls[0].body, "EURUSD closed at TP\nProfit: +$12.50");
    EXPECT_EQ(calls[0].expire_timeout, 4000);
    // In the notification protocol 0 means a new notification that replaces no earlier one.
    EXPECT_EQ(calls[0].replaces_id, 0u);
    std::filesystem::path icon = calls[0].app_icon.toStdString();
    // The service is a separate program in real use and may have another working directory, so a
    // relative icon path would not be found.
    EXPECT_TRUE(icon.is_absolute());
    EXPECT_EQ(icon.filename(), "marovintex.png");
    EXPECT_TRUE(std::filesystem::is_regular_file(icon)) << icon;
    EXPECT_EQ(calls[1].body, "P&L: <b>lost</b>");
    EXPECT_FALSE(logs.contains("Failed to show toast"));
}

// The "body-markup" capability alone changes the result: the same text that was sent unchanged to
// the plain service is now escaped, once per character, so "P&L" becomes "P&amp;L".
TEST_F(DesktopNotifications, MarkupReadingServiceGetsTheTextEscaped) {
    test::StandInService service(bus.address(), {"body", "body-markup"});
    auto m = make();
    m->notify_error("P&L", "<b>lost</b>");
    m->wait_for_system_toasts();
    auto calls = service.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].body, "P&amp;L: &lt;b&gt;lost&lt;/b&gt;");
}

// The bus answers here but nobody owns the notification name: the facility counts as available,
// yet toasts are not enabled. With no bus at all, as in the next test, it is not even available
// and no library name is reported.
TEST_F(DesktopNotifications, NoServiceOnTheBusTurnsToastsOff) {
    test::LogCapture logs;
    auto m = make();
    EXPECT_TRUE(m->get_status().toast_available);
    EXPECT_FALSE(m->get_status().toast_enabled);
    EXPECT_TRUE(logs.contains("ERROR - Failed to initialize toast system: no org.freedesktop.Notifications"));
}

TEST_F(DesktopNotifications, NoBusMeansNoToastFacility) {
    auto m = std::make_unique<NotificationManager>(
        std::filesystem::path(MVX_SHIPPED_DATA_DIR) / "sounds",
        std::make_shared<FreedesktopNotifier>("unix:path=/nonexistent/mvx_no_bus"));
    EXPECT_FALSE(m->get_status().toast_available);
    EXPECT_FALSE(m->get_status().toast_enabled);
    EXPECT_EQ(m->get_status().toast_library, std::nullopt);
}

TEST_F(DesktopNotifications, RejectedNotificationIsLogged) {
    test::StandInService service(bus.address(), {"body"}, "too many notifications");
    test::LogCapture logs;
    auto m = make();
    // The rejection is known only once the background send has finished, so the log is read after
    // the wait. The single recorded call shows that a refused toast is not sent again.
    m->notify("entry");
    m->wait_for_system_toasts();
    EXPECT_EQ(service.calls().size(), 1u);
    EXPECT_TRUE(logs.contains("ERROR - Failed to show toast: too many notifications"));
}

}  // namespace
}  // namespace mvx::notify
