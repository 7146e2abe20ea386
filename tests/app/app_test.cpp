// The whole program, end to end: the real executable (its test build, whose remote
// application is https://localhost:<port>) on a virtual X display, against a local HTTPS
// server playing the remote application and umockdev printers owned by this process. The
// test drives the remote page (tests/app/pages/page.js), which calls the program's page API
// and posts every answer and event back; the bytes that reach the printers are captured here.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "display.hpp"
#include "expected_escpos.hpp"
#include "process.hpp"
#include "test_web.hpp"
#include "usb_testbed.hpp"

namespace fs = std::filesystem;
using namespace tolmi::apptest;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr const char* kTitle = "TOLMI Dervinta";
constexpr const char* kBundleIdentifier = "lt.tolmi.dervinta";
constexpr auto kStepTimeout = 15s;  // a printing step blocks the page for its transfers

using tolmi::testing::UsbTestbed;
using tolmi::testing::VirtualUsbDevice;

// A class-0 device with a printer interface, a device of class 7, and a keyboard (class 0,
// one HID interface with an interrupt endpoint): no printer, but a USB device all the same.
const VirtualUsbDevice kReceiptPrinter{.vendor_id = 0x1fc9,
                                       .product_id = 0x2016,
                                       .device_class = 0,
                                       .product = "Receipt Printer 80",
                                       .manufacturer = "TOLMI Test Devices",
                                       .serial_number = "RP80-0001"};
const VirtualUsbDevice kClassPrinter{.vendor_id = 0x0dd4,
                                     .product_id = 0x0205,
                                     .device_class = 7,
                                     .product = "Kitchen Printer",
                                     .manufacturer = std::nullopt,
                                     .serial_number = std::nullopt};
VirtualUsbDevice keyboard() {
  const tolmi::testing::InterfaceSpec hid{.number = 0,
                                          .alternate_setting = 0,
                                          .interface_class = 3,
                                          .interface_subclass = 1,
                                          .interface_protocol = 1,
                                          .endpoints = {{0x81, tolmi::testing::INTERRUPT, 8}}};
  return {.vendor_id = 0x046a,
          .product_id = 0x0011,
          .device_class = 0,
          .product = "USB Keyboard",
          .manufacturer = "Keys Inc",
          .serial_number = std::nullopt,
          .configurations = {tolmi::testing::configuration_descriptor(1, {&hid, 1})}};
}
const VirtualUsbDevice kKeyboard = keyboard();

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

json ids(const VirtualUsbDevice& d) {
  return {{"vendorId", d.vendor_id}, {"productId", d.product_id}};
}

// Everything one run shares: made by the first test, ended when the executable ends.
struct Session {
  std::string dir;  // temporary: the program's home, logs
  UsbTestbed* usb = nullptr;
  std::map<std::string, std::size_t> transfers_seen;  // per device, at the test's start
  std::optional<Display> display;
  std::unique_ptr<TestWeb> web;
  Process program;
  std::string program_log;
  std::string doc;  // the document of the remote page that the steps go to
  bool listening = false;
  json first_hello;
  std::vector<HttpRequest> first_requests;
  std::string receipt_printer, class_printer, keyboard;

  std::string data_dir() const { return dir + "/home/.local/share"; }
  std::string window_state_path() const {
    return data_dir() + "/" + kBundleIdentifier + "/window-state.json";
  }
  std::string screenshot_path(const std::string& name) const {
    fs::create_directories(TOLMI_BINARY_DIR "/tests/app/screenshots");
    return TOLMI_BINARY_DIR "/tests/app/screenshots/" + name + ".png";
  }

  Environment program_environment() const {
    Environment env = current_environment(false);  // keeps the umockdev preload and testbed
    for (const char* k : {"WAYLAND_DISPLAY", "XDG_SESSION_TYPE"}) env.erase(k);
    // No session bus, and an address that refuses at once. Without an address the program
    // forks three times at start-up to look for dbus-launch, once while the web view is being
    // made; under load, such a fork of the threaded program under umockdev's preload was seen
    // never to reach its exec, and the web view's creation waited on it for ever.
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + dir + "/runtime/no-session-bus";
    env["DISPLAY"] = display->name();
    env["HOME"] = dir + "/home";
    env["XDG_DATA_HOME"] = data_dir();
    env["XDG_CACHE_HOME"] = dir + "/home/.cache";
    env["XDG_CONFIG_HOME"] = dir + "/home/.config";
    env["XDG_RUNTIME_DIR"] = dir + "/runtime";
    env["GDK_BACKEND"] = "x11";
    env["NO_AT_BRIDGE"] = "1";
    return env;
  }

  // A hello from a document at `url` posted at index >= from.
  std::optional<json> wait_hello(std::size_t from, const std::string& url,
                                 std::chrono::milliseconds timeout) {
    return web->wait_report(
        from,
        [&](const json& r) { return r.value("kind", "") == "hello" && r.value("url", "") == url; },
        timeout);
  }

  // Starts the program and does not wait for its page.
  std::expected<void, std::string> launch_program() {
    auto p = Process::start({TOLMI_TEST_PROGRAM}, program_environment(), program_log);
    if (!p) return std::unexpected(p.error());
    program = std::move(*p);
    listening = false;
    return {};
  }

  std::expected<json, std::string> start_program() {
    std::size_t from = web->report_count();
    std::size_t requests_from = web->requests().size();
    if (auto launched = launch_program(); !launched) return std::unexpected(launched.error());
    // Start-up, the loader page's probe and the remote page's load; a program that ends
    // on the way fails at once.
    std::optional<json> hello;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!hello && program.running() && std::chrono::steady_clock::now() < deadline)
      hello = wait_hello(from, web->remote_url(), 250ms);
    if (!hello) {
      return std::unexpected(std::string("the remote page never said hello; the program ") +
                             (program.running() ? "runs" : "has ended"));
    }
    doc = (*hello)["doc"];
    auto requests = web->requests();
    first_requests.assign(requests.begin() + static_cast<std::ptrdiff_t>(requests_from),
                          requests.end());
    return *hello;
  }

  std::optional<StepResult> step(const std::string& name, const json& args = json::object()) {
    return web->run(doc, name, args, kStepTimeout);
  }

  // The transfers a device receives from here on are what `transfers` gives.
  void mark_transfers() {
    for (const auto& dev : {receipt_printer, class_printer})
      transfers_seen[dev] = usb->out_transfers(dev).size();
  }
  Transfers transfers(const std::string& dev) const {
    auto all = usb->out_transfers(dev);
    auto seen = transfers_seen.contains(dev) ? transfers_seen.at(dev) : 0;
    Transfers out;
    for (std::size_t i = seen; i < all.size(); ++i) out.emplace_back(all[i].begin(), all[i].end());
    return out;
  }

  std::expected<void, std::string> ensure_listening() {
    if (listening) return {};
    auto r = step("listen", {{"event", "usb-change"}});
    if (!r) return std::unexpected("no answer to listen");
    if (!r->ok) return std::unexpected("listen: " + r->error);
    listening = true;
    return {};
  }
};

Session* session = nullptr;
std::string session_error;

// Ends the program, the servers and the display when the executable ends.
class SessionCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    if (session == nullptr) return;
    std::string dir = session->dir;
    delete session;
    session = nullptr;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new SessionCleanup);

class App : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (session != nullptr || !session_error.empty()) return;
    auto s = std::make_unique<Session>();
    auto fail = [&](const std::string& why) { session_error = why; };
    // The testbed first: nothing may ask about umockdev before it exists.
    s->usb = &UsbTestbed::instance();
    char tmpl[] = "/tmp/tolmi-app-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return fail("mkdtemp failed");
    s->dir = tmpl;
    fs::create_directories(s->dir + "/home");
    fs::create_directories(s->dir + "/runtime");
    fs::permissions(s->dir + "/runtime", fs::perms::owner_all);
    s->program_log = s->dir + "/program.log";
    for (auto [device, path] :
         {std::pair{&kReceiptPrinter, &s->receipt_printer},
          std::pair{&kClassPrinter, &s->class_printer}, std::pair{&kKeyboard, &s->keyboard}}) {
      *path = s->usb->add_device(*device);
    }
    auto display = Display::start(s->dir, true);
    if (!display) return fail(display.error());
    s->display.emplace(std::move(*display));
    auto web = TestWeb::start({TOLMI_TEST_REMOTE_PORT, TOLMI_TEST_TLS_CERT, TOLMI_TEST_TLS_KEY,
                               TOLMI_SOURCE_DIR "/tests/app/pages"});
    if (!web) return fail(web.error());
    s->web = std::move(*web);
    session = s.release();
    auto hello = session->start_program();
    if (!hello) return fail(hello.error());
    session->first_hello = *hello;
  }

  void SetUp() override {
    ASSERT_TRUE(session_error.empty()) << session_error;
    ASSERT_NE(session, nullptr);
    if (!session->program.running()) {
      auto hello = session->start_program();
      ASSERT_TRUE(hello) << hello.error();
    }
    session->mark_transfers();
  }

  void TearDown() override {
    if (!HasFailure() || session == nullptr) return;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string shot = session->screenshot_path(std::string("failed-") + info->name());
    session->display->screenshot(shot);
    std::string log = read_text(session->program_log);
    if (log.size() > 4000) log = "..." + log.substr(log.size() - 4000);
    std::printf("screenshot: %s\nprogram output:\n%s\n", shot.c_str(), log.c_str());
  }

  Session& s() { return *session; }

  // Runs one step; the test fails (and the result is empty) when the page gives no answer.
  StepResult step(const std::string& name, const json& args = json::object()) {
    auto r = s().step(name, args);
    EXPECT_TRUE(r.has_value()) << "the page did not answer the step " << name << " " << args;
    return r.value_or(StepResult{});
  }

  // A screenshot for people to look at, once the page has been painted.
  void screenshot(const std::string& name) {
    step("painted");
    s().display->screenshot(s().screenshot_path(name));
  }

  StepResult invoke(const std::string& cmd, const json& args) {
    return step("invoke", {{"cmd", cmd}, {"args", args}});
  }

  void expect_nothing_printed() {
    for (const auto& dev : {s().receipt_printer, s().class_printer})
      EXPECT_TRUE(s().transfers(dev).empty()) << dev << " received bytes";
  }

  static void expect_transfers(const Transfers& got, const Transfers& want) {
    ASSERT_EQ(got.size(), want.size()) << "transfers received";
    for (std::size_t i = 0; i < want.size(); ++i)
      EXPECT_EQ(hex(got[i]), hex(want[i])) << "transfer " << i + 1;
  }
};

TEST_F(App, LoaderPageProbesTheServerAndReplacesItselfWithTheRemotePage) {
  const json& hello = s().first_hello;
  // Replaced, not pushed: the window's history holds the remote page alone.
  EXPECT_EQ(hello["history"], 1);
  // The first window opens at the default inner size of 1400 x 900 (no saved state yet).
  EXPECT_EQ(hello["width"], 1400);
  EXPECT_EQ(hello["height"], 900);
  const auto& requests = s().first_requests;
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].site + " " + requests[0].method + " " + requests[0].path, "remote HEAD /");
  EXPECT_EQ(requests[1].site + " " + requests[1].method + " " + requests[1].path, "remote GET /");
  EXPECT_TRUE(s().display->find_window(kTitle)) << "no window titled " << kTitle;
  // The injected script watches the remote application's connectivity.
  auto info = step("info");
  ASSERT_TRUE(info.ok) << info.error;
  EXPECT_EQ(info.value["retryNow"], "function");
  screenshot("remote-page");
}

// Docks match a running window to its launcher by the window's class: both parts of X11's
// WM_CLASS equal the desktop entry's StartupWMClass, which is the desktop id.
TEST_F(App, TheWindowClassMatchesTheDesktopEntry) {
  const std::string entry = read_text(TOLMI_SOURCE_DIR "/packaging/lt.tolmi.dervinta.desktop");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(entry, m, std::regex("\nStartupWMClass=([^\n]*)\n")));
  EXPECT_EQ(m[1], kBundleIdentifier);

  auto window = s().display->find_window(kTitle);
  ASSERT_TRUE(window) << "no window titled " << kTitle;
  auto r = run_command({"xprop", "-id", *window, "WM_CLASS"}, s().display->environment());
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "WM_CLASS(STRING) = \"" + m[1].str() + "\", \"" + m[1].str() + "\"\n");
}

TEST_F(App, ListsAndDetectsTheVirtualPrinters) {
  auto list = invoke("list_usb_printers", json::object());
  ASSERT_TRUE(list.ok) << list.error;
  // The class-0 device with a printer interface and the class-7 device, in enumeration order,
  // keys in record order; the keyboard is no printer.
  EXPECT_EQ(list.text,
            "[{\"vendorId\":8137,\"productId\":8214,\"productName\":\"Receipt Printer 80\","
            "\"manufacturer\":\"TOLMI Test Devices\",\"serialNumber\":\"RP80-0001\"},"
            "{\"vendorId\":3540,\"productId\":517,\"productName\":\"Kitchen Printer\","
            "\"manufacturer\":null,\"serialNumber\":null}]");

  struct Case {
    json args;
    std::string answer;
  };
  const Case cases[] = {
      {ids(kReceiptPrinter), R"({"found":true,"product_name":"Receipt Printer 80"})"},
      {ids(kClassPrinter), R"({"found":true,"product_name":"Kitchen Printer"})"},
      // Any device counts, printer or not.
      {ids(kKeyboard), R"({"found":true,"product_name":"USB Keyboard"})"},
      {{{"vendorId", 0}, {"productId", 0}}, R"({"found":false,"product_name":null})"},
  };
  for (const auto& c : cases) {
    auto r = invoke("detect_printer", c.args);
    ASSERT_TRUE(r.ok) << c.args << ": " << r.error;
    EXPECT_EQ(r.text, c.answer) << c.args;
  }
}

TEST_F(App, PrintsAReceiptInObjectAndArrayFormByteForByte) {
  struct Case {
    std::string lang;
    bool array_form;
  };
  for (const Case& c : {Case{"lt", false}, Case{"ru", true}}) {
    SCOPED_TRACE(c.lang + (c.array_form ? " array form" : " object form"));
    s().mark_transfers();
    json args = ids(kReceiptPrinter);
    args["data"] = c.array_form ? test_receipt_array(c.lang) : test_receipt(c.lang);
    auto r = invoke("print_receipt", args);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.text, "null");
    expect_transfers(s().transfers(s().receipt_printer), expected_receipt(c.lang));
    EXPECT_TRUE(s().transfers(s().class_printer).empty());
  }
}

TEST_F(App, PrintsTheTestPage) {
  json args = ids(kClassPrinter);
  args["companyName"] = "Parduotuvė-2";
  auto r = invoke("print_test_page", args);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.text, "null");
  auto got = s().transfers(s().class_printer);
  ASSERT_EQ(got.size(), 25u);
  EXPECT_TRUE(is_time_stamp(got[15])) << hex(got[15]);
  got[15].clear();  // the time stamp, checked above
  expect_transfers(got, expected_test_page("Parduotuvė-2"));
  EXPECT_EQ(hex(got[4]), "50 61 72 64 75 6F 74 75 76 EB AD 32");  // "ė" and "-" in Windows-1257
}

TEST_F(App, ABadArgumentIsAnsweredWithItsErrorAndPrintsNothing) {
  json receipt_args = ids(kReceiptPrinter);
  receipt_args["data"] = test_receipt("lt");
  json too_big = receipt_args;
  too_big["vendorId"] = 70000;
  json empty_data = receipt_args;
  empty_data["data"] = json::object();
  json null_name = ids(kClassPrinter);
  null_name["companyName"] = nullptr;
  struct Case {
    std::string cmd;
    json args;
    std::string error;  // the whole text, or its beginning when it ends with "expected "
  };
  const Case cases[] = {
      {"print_receipt", too_big,
       "invalid args `vendorId` for command `print_receipt`: invalid value: integer `70000`, "
       "expected "},
      {"print_receipt", empty_data,
       "invalid args `data` for command `print_receipt`: missing field `companyName`"},
      {"print_test_page", null_name,
       "invalid args `companyName` for command `print_test_page`: invalid type: null, expected "
       "a string"},
      {"detect_printer",
       {{"productId", 1}},
       "invalid args `vendorId` for command `detect_printer`: command detect_printer missing "
       "required key vendorId"},
  };
  for (const auto& c : cases) {
    auto r = invoke(c.cmd, c.args);
    ASSERT_FALSE(r.ok) << c.cmd << " answered " << r.text;
    if (c.error.ends_with("expected ")) {
      EXPECT_TRUE(r.error.starts_with(c.error) && r.error.size() > c.error.size()) << r.error;
    } else {
      EXPECT_EQ(r.error, c.error);
    }
  }
  expect_nothing_printed();
}

TEST_F(App, AnUnpluggedPrinterGivesTheOpenError) {
  s().usb->remove_device(s().receipt_printer);
  json receipt_args = ids(kReceiptPrinter);
  receipt_args["data"] = test_receipt("en");
  json page_args = ids(kReceiptPrinter);
  page_args["companyName"] = "X";
  for (const auto& [cmd, args] :
       {std::pair{"print_receipt", receipt_args}, std::pair{"print_test_page", page_args}}) {
    auto r = invoke(cmd, args);
    EXPECT_FALSE(r.ok) << cmd;
    EXPECT_EQ(r.error, "Failed to open USB printer: IO error: USB device not found") << cmd;
  }
  auto detect = invoke("detect_printer", ids(kReceiptPrinter));
  EXPECT_EQ(detect.text, R"({"found":false,"product_name":null})");
  s().receipt_printer = s().usb->add_device(kReceiptPrinter);
}

TEST_F(App, PluggingAndUnpluggingGivesThrottledUsbChangeEvents) {
  ASSERT_TRUE(s().ensure_listening());
  auto is_event = [&](const json& r) {
    return r.value("kind", "") == "event" && r.value("doc", "") == s().doc;
  };
  auto events_since = [&](std::size_t from) {
    std::vector<json> out;
    for (const auto& r : s().web->reports_since(from))
      if (is_event(r)) out.push_back(r);
    return out;
  };
  auto wait_for_events = [&](std::size_t from, std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (events_since(from).size() < count) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  };
  // A quiet moment after earlier tests' plugging (whose trailing event may come up to half a
  // second after their last change), so that the first change passes.
  std::this_thread::sleep_for(1000ms);
  std::size_t from = s().web->report_count();
  // A burst: plugged and unplugged at once gives the event at once and one trailing event.
  std::string device = s().usb->add_device(kKeyboard);
  s().usb->remove_device(device);
  ASSERT_TRUE(wait_for_events(from, 2)) << "no trailing usb-change";
  // Well past the half second: a lone change is told once.
  std::this_thread::sleep_for(600ms);
  device = s().usb->add_device(kKeyboard);
  ASSERT_TRUE(wait_for_events(from, 3)) << "no usb-change for the lone change";
  std::this_thread::sleep_for(1000ms);  // nothing more is to come
  auto events = events_since(from);
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) {
    EXPECT_EQ(e["event"], "usb-change");
    EXPECT_TRUE(e["payload"].is_null()) << e;
  }
  s().usb->remove_device(device);
}

TEST_F(App, AForeignPageIsRefusedAndGetsTheBackButton) {
  std::size_t from = s().web->report_count();
  auto nav = step("navigate", {{"url", s().web->foreign_url()}});
  ASSERT_TRUE(nav.ok) << nav.error;
  auto hello = s().wait_hello(from, s().web->foreign_url(), 15s);
  ASSERT_TRUE(hello) << "the foreign page did not load";
  const std::string remote_doc = s().doc;
  s().doc = (*hello)["doc"];

  auto button = step("backButton");
  ASSERT_TRUE(button.ok) << button.error;
  EXPECT_EQ(button.text,
            "{\"text\":\"\xE2\x86\x90 TOLMI\",\"left\":12,\"top\":12,"
            "\"zIndex\":\"2147483647\"}");
  json args = ids(kReceiptPrinter);
  args["data"] = test_receipt("lt");
  auto r = invoke("print_receipt", args);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Command print_receipt not allowed by ACL");
  expect_nothing_printed();
  // No connectivity watching on a foreign host.
  auto info = step("info");
  EXPECT_EQ(info.value["retryNow"], "undefined");
  EXPECT_EQ(step("overlay").value["present"], false);
  screenshot("foreign-page");

  // The back button leads back to the remote application.
  from = s().web->report_count();
  ASSERT_TRUE(step("clickBackButton").ok);
  auto back = s().wait_hello(from, s().web->remote_url(), 15s);
  ASSERT_TRUE(back) << "the back button did not return to the remote page";
  s().doc = (*back)["doc"];
  if (s().doc != remote_doc) s().listening = false;
}

TEST_F(App, StoppingTheServerShowsTheOverlayAndItsReturnReloadsThePage) {
  const std::string old_doc = s().doc;
  ASSERT_TRUE(s().web->set_remote_up(false));
  struct Restart {
    TestWeb* web;
    ~Restart() { (void)web->set_remote_up(true); }
  } restart{s().web.get()};
  // The next heartbeat (every 8 s) finds the server gone.
  json overlay;
  auto deadline = std::chrono::steady_clock::now() + 12s;
  while (std::chrono::steady_clock::now() < deadline) {
    overlay = step("overlay").value;
    if (overlay.is_object() && overlay.value("shown", false)) break;
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(overlay.is_object() && overlay.value("shown", false)) << overlay;
  EXPECT_EQ(overlay["message"],
            "Serveris laikinai nepasiekiamas.<br>Bandoma prisijungti i\xC5\xA1 naujo\xE2\x80\xA6");
  screenshot("offline-overlay");

  std::size_t from = s().web->report_count();
  ASSERT_TRUE(s().web->set_remote_up(true));
  // The heartbeat after that reaches the server: the overlay goes and the page reloads.
  auto hello = s().web->wait_report(
      from,
      [&](const json& r) {
        return r.value("kind", "") == "hello" && r.value("url", "") == s().web->remote_url() &&
               r.value("doc", "") != old_doc;
      },
      14s);
  ASSERT_TRUE(hello) << "the page was not reloaded";
  s().doc = (*hello)["doc"];
  s().listening = false;
  auto after = step("overlay");
  EXPECT_EQ(after.value["shown"], false);
}

TEST_F(App, WindowStateIsWrittenOnResizeAndCloseAndRestoredAtTheNextStart) {
  auto window = s().display->find_window(kTitle);
  ASSERT_TRUE(window) << "no window titled " << kTitle;
  ASSERT_TRUE(s().display->resize_window(*window, 60, 50, 1000, 700));
  const std::string path = s().window_state_path();
  auto written_size = [&] {
    auto state = json::parse(read_text(path), nullptr, false);
    return state.is_object() && state.value("width", 0.0) == 1000.0 &&
           state.value("height", 0.0) == 700.0;
  };
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!written_size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(written_size()) << "after the resize: " << read_text(path);

  // Once the resize has settled, the file goes, so that the close request's own save shows.
  std::this_thread::sleep_for(500ms);
  fs::remove(path);
  ASSERT_TRUE(s().display->close_window(*window));
  auto status = s().program.wait_exit(15s);
  ASSERT_TRUE(status) << "the program did not end when its window was closed";
  EXPECT_EQ(*status, 0);
  const std::string text = read_text(path);
  static const std::regex layout(
      "\\{\n  \"width\": 1000\\.0,\n  \"height\": 700\\.0,\n  \"x\": -?[0-9]+\\.[0-9]+,\n"
      "  \"y\": -?[0-9]+\\.[0-9]+,\n  \"maximized\": false\n\\}");
  EXPECT_TRUE(std::regex_match(text, layout)) << text;

  auto hello = s().start_program();
  ASSERT_TRUE(hello) << hello.error();
  EXPECT_EQ((*hello)["width"], 1000);
  EXPECT_EQ((*hello)["height"], 700);
}

// The loader page's probe is answered, but the page it then loads never comes: the program
// gives that load up after 20 s and shows its failure document (with the overlay), which
// probes the server and loads the page again; once the server sends the page, it is there.
TEST_F(App, TheLoaderPagesHopToAServerThatNeverSendsThePageIsGivenUpAndThePageComesBack) {
  s().program.stop();
  const std::size_t requests_from = s().web->requests().size();
  const std::size_t reports_from = s().web->report_count();
  s().web->hold_remote_page(true);
  // Whatever happens below, the hold ends, and a program whose page did not come back is
  // ended (after a picture of its window), so that the next test starts it afresh.
  bool page_back = false;
  struct Restore {
    Session& s;
    const bool& page_back;
    ~Restore() {
      if (!page_back) {
        s.display->screenshot(s.screenshot_path("failed-held-page"));
        s.program.stop();
      }
      s.web->hold_remote_page(false);
    }
  } restore{s(), page_back};
  ASSERT_TRUE(s().launch_program());

  // The remote site's requests for its root from here on (as "HEAD" or "GET" and when each
  // came), once it has been asked for the page `gets` times.
  struct Root {
    std::vector<std::string> methods;
    std::vector<std::chrono::steady_clock::time_point> at;
    std::vector<std::size_t> gets;  // indices of the GETs
  };
  auto wait_gets = [&](std::size_t gets, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      Root root;
      const auto all = s().web->requests();
      for (std::size_t i = requests_from; i < all.size(); ++i) {
        if (all[i].site != "remote" || all[i].path != "/") continue;
        if (all[i].method == "GET") root.gets.push_back(root.methods.size());
        root.methods.push_back(all[i].method);
        root.at.push_back(all[i].at);
      }
      if (root.gets.size() >= gets || !s().program.running() ||
          std::chrono::steady_clock::now() > deadline)
        return root;
      std::this_thread::sleep_for(50ms);
    }
  };

  // The loader's probe, answered, and its hop to the page, held.
  Root root = wait_gets(1, 30s);
  ASSERT_EQ(root.gets.size(), 1u) << "the loader did not ask for the page; the program "
                                  << (s().program.running() ? "runs" : "has ended");
  ASSERT_GE(root.gets[0], 1u) << "the page was asked for before any probe";
  EXPECT_EQ(root.methods[0], "HEAD");
  const auto first_get = root.at[root.gets[0]];

  // The load is given up after 20 s; the failure document's probe is answered at once, and
  // the page is asked for again.
  root = wait_gets(2, 60s);
  ASSERT_EQ(root.gets.size(), 2u) << "the page was not asked for again within 60 s";
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(root.at[root.gets[1]] - first_get);
  EXPECT_GE(waited, 19500ms) << "asked for again after " << waited.count() << " ms";
  bool probed = false;
  for (std::size_t i = root.gets[0] + 1; i < root.gets[1]; ++i) probed |= root.methods[i] == "HEAD";
  EXPECT_TRUE(probed) << "the server was not probed between the two loads";
  // The failure document stays on the screen while the page is being loaded again.
  std::this_thread::sleep_for(500ms);
  s().display->screenshot(s().screenshot_path("stalled-page-given-up"));

  s().web->hold_remote_page(false);
  auto hello = s().wait_hello(reports_from, s().web->remote_url(), 15s);
  ASSERT_TRUE(hello) << "the page did not come once the server sent it";
  s().doc = (*hello)["doc"];
  page_back = true;
}

}  // namespace
