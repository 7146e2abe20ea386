// The parts of the shell that need no display: responders, admission
// and plugin dispatch, the opener's checks, event names, the browser keys' table, asset
// decompression, the task runtime.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "config/app_context.hpp"
#include "platform/webview/app_core.hpp"
#include "platform/webview/asset_server.hpp"
#include "platform/webview/browser_keys.hpp"
#include "platform/webview/webview.hpp"
#include "tolmi/remote_origin.hpp"

namespace tolmi::platform::webview {
namespace {

using detail::AppCore;

// What a capturing responder saw: how many times its callback ran, plus the flag and text of the
// last run. A count other than 1 shows a call answered twice or never.
struct Answer {
  int count = 0;
  bool ok = false;
  std::string text;
};

// Builds a Responder whose callback writes into the shared Answer. The Answer is held by
// shared_ptr so it outlives the Responder and its copies, whose destruction can still fire the
// callback.
Responder capturing(const std::shared_ptr<Answer>& answer, std::string name = "cmd") {
  return Responder(
      [answer](bool ok, std::string text) {
        ++answer->count;
        answer->ok = ok;
        answer->text = std::move(text);
      },
      std::move(name));
}

TEST(Responder, AnswersOnceAcrossCopies) {
  auto answer = std::make_shared<Answer>();
  {
    Responder first = capturing(answer);
    Responder copy = first;
    // The first answer through any copy wins; the reject through the other copy and the second
    // resolve below leave the count at 1.
    copy.resolve_json(R"({"b":1,"a":2})");
    first.reject("late");
    copy.resolve_json("null");
    // Being answered is shared by all copies, so the copy that never answered reports it too.
    EXPECT_TRUE(first.answered());
  }
  EXPECT_EQ(answer->count, 1);
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->text, R"({"b":1,"a":2})");  // passed on as written, key order kept
}

TEST(Responder, UnansweredCallIsRejectedWhenTheLastCopyGoes) {
  auto answer = std::make_shared<Answer>();
  {
    Responder first = capturing(answer, "print_receipt");
    Responder copy = first;
    { Responder moved = std::move(first); }
    EXPECT_EQ(answer->count, 0);
  }
  EXPECT_EQ(answer->count, 1);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->text, "Command print_receipt was not answered");
}

// An application core without a display: admission, plugins and the command handler.
class Dispatch : public ::testing::Test {
 protected:
  // Builds the core from the embedded assets with no window, then installs the builder's plugins
  // and command handler on it directly.
  void SetUp() override {
    auto context = config::build_app_context(config::embedded_assets());
    ASSERT_TRUE(context) << context.error();
    core_ = std::make_shared<AppCore>(std::move(*context));
    core_->self = core_;
    builder_ = shell_builder_default();
    // The opener's launcher here records each address in launched_ and returns launch_result_, so
    // a test can make launches fail.
    register_plugin(builder_, init_url_opener_plugin(true, [this](const std::string& uri) {
                      launched_.push_back(uri);
                      return launch_result_;
                    }));
    // Every call reaching the own-command handler is logged in handled_, but only
    // list_usb_printers is answered. Returning false for the rest lets dispatch report them as not
    // found, as RefusalTexts shows for a name with a trailing space.
    set_command_handler(builder_, [this](CommandCall& call) {
      handled_.push_back(call.name);
      if (call.name != "list_usb_printers") return false;
      call.responder.resolve_json("[]");
      return true;
    });
    core_->plugins = detail::application_plugins(builder_);
    core_->command_handler = builder_.command_handler;
  }

  // Dispatches one command as the given origin and window and returns what its responder saw. The
  // window name fills both of the call's window fields.
  Answer call(std::string name, std::string args_json = "{}",
              config::CallerOrigin origin = {true, ""}, std::string window = "main") {
    auto answer = std::make_shared<Answer>();
    auto args = json::parse(args_json);
    EXPECT_TRUE(args);
    CommandCall command{
        std::move(name),  CommandArguments{std::move(*args)}, capturing(answer), window, window,
        std::move(origin)};
    detail::dispatch_call(*core_, command, "doc");
    command = CommandCall{};  // the bridge lets go of the call after dispatch
    // The call was dropped above, so an unanswered command has already been rejected by the
    // Responder's last copy. The count is therefore 1 for both answered and unanswered calls, and
    // 2 would show a double answer.
    EXPECT_EQ(answer->count, 1);
    return *answer;
  }

  std::shared_ptr<AppCore> core_;
  AppBuilder builder_;
  std::vector<std::string> launched_;
  std::vector<std::string> handled_;
  std::expected<void, std::string> launch_result_;
};

TEST_F(Dispatch, BuiltInPluginsInOrderThenTheBuildersReplacingByName) {
  std::vector<std::string> names;
  for (const auto& plugin : core_->plugins) names.push_back(plugin.name);
  EXPECT_EQ(names, (std::vector<std::string>{"path", "event", "window", "webview", "app",
                                             "resources", "image", "menu", "opener"}));

  // Registering under a name the builder already holds replaces that entry: the builder still has
  // one plugin, now with the "second" script.
  register_plugin(builder_, Plugin{"opener", nullptr, {"second"}});
  ASSERT_EQ(builder_.plugins.size(), 1u);
  EXPECT_EQ(builder_.plugins[0].init_scripts, std::vector<std::string>{"second"});
  // The flag given to init_url_opener_plugin decides whether it brings one init script or none.
  EXPECT_TRUE(init_url_opener_plugin(false).init_scripts.empty());
  EXPECT_EQ(init_url_opener_plugin(true).init_scripts.size(), 1u);
}

TEST_F(Dispatch, RefusalTexts) {
  const config::CallerOrigin remote{false, std::string(tolmi::REMOTE_ORIGIN)};
  const config::CallerOrigin foreign{false, "https://sign-in.example"};
  struct Case {
    std::string name;
    config::CallerOrigin origin;
    std::string text;
  };
  // Each case pins an exact refusal. The tray plugin is absent, and names are matched with their
  // case, so "Window" is refused. An http address on the remote host name is refused. A name with
  // a trailing space passes admission but is not found, and menu|append and window|create pass
  // admission but are not carried out.
  const std::vector<Case> cases = {
      {"plugin:tray|new", remote, "plugin tray not found"},
      {"plugin:window|set_title", {true, ""}, "Command plugin:window|set_title not allowed by ACL"},
      {"plugin:Window|close", {true, ""}, "Command plugin:Window|close not allowed by ACL"},
      {"plugin:app|version", foreign, "Command plugin:app|version not allowed by ACL"},
      {"print_receipt", foreign, "Command print_receipt not allowed by ACL"},
      {"print_receipt",
       {false, "http://" + std::string(tolmi::REMOTE_HOSTNAME)},
       "Command print_receipt not allowed by ACL"},
      {"list_usb_printers ", remote, "Command list_usb_printers  not found"},
      {"plugin:menu|append", remote, "Command plugin:menu|append is not supported by this shell"},
      {"plugin:window|create",
       {true, ""},
       "Command plugin:window|create is not supported by this shell"},
  };
  for (const auto& c : cases) {
    Answer answer = call(c.name, "{}", c.origin);
    EXPECT_FALSE(answer.ok) << c.name;
    EXPECT_EQ(answer.text, c.text) << c.name;
  }
  // The handler saw only admitted own commands.
  EXPECT_EQ(handled_, std::vector<std::string>{"list_usb_printers "});
}

TEST_F(Dispatch, OwnCommandsAndBuiltInAnswers) {
  // The remote origin carries a path and query here, and both the own command and the path plugin
  // still answer it.
  const config::CallerOrigin remote{false, std::string(tolmi::REMOTE_ORIGIN) + "/kasa?x=1"};
  Answer listed = call("list_usb_printers", "{}", remote);
  EXPECT_TRUE(listed.ok);
  EXPECT_EQ(listed.text, "[]");

  // Path commands answer in JSON, so the joined path comes back as a quoted string.
  Answer joined = call("plugin:path|join", R"({"paths":["/a","b","../c"]})", remote);
  EXPECT_TRUE(joined.ok);
  EXPECT_EQ(joined.text, R"("/a/c")");
  // A missing required key is reported with the key and the bare command name, without the plugin
  // prefix.
  Answer missing = call("plugin:path|basename", "{}");
  EXPECT_EQ(missing.text,
            "invalid args `path` for command `basename`: command basename missing required key "
            "path");

  EXPECT_EQ(call("plugin:app|version").text, R"("0.2.0")");
  EXPECT_EQ(call("plugin:app|name").text, R"("TOLMI Dervinta")");
  EXPECT_EQ(call("plugin:app|identifier").text, R"("lt.tolmi.dervinta")");
  EXPECT_EQ(call("plugin:app|shell_version").text, "\"" + std::string(SHELL_VERSION) + "\"");
  EXPECT_EQ(call("plugin:app|bundle_type").text, "null");

  // The event name is checked before emitting; the space in "usb change" gives the same text that
  // check_event_name returns.
  Answer bad_name = call("plugin:event|emit", R"({"event":"usb change"})");
  EXPECT_EQ(bad_name.text,
            "invalid args `event` for command `emit`: Event name must include only alphanumeric "
            "characters, `-`, `/`, `:` and `_`.");
}

// Every granted command is carried out or says why not: none is unknown to its plugin.
TEST_F(Dispatch, EveryGrantedCommandIsKnown) {
  // The count pins the grant table, so adding or removing a grant means changing this number too.
  const auto& grants = core_->context.authority.grants.allowed;
  ASSERT_EQ(grants.size(), 95u);
  for (const auto& [key, list] : grants) {
    // Tray commands are granted, but the tray plugin is not registered here, so they would only
    // answer "plugin tray not found".
    if (key.starts_with("plugin:tray|")) continue;
    // One argument object serves every command. A command may still fail, but only with its own
    // reason, never as unknown or refused by the ACL.
    Answer answer = call(key, R"({"path":"/etc/hostname","url":"mailto:a@b.example"})");
    EXPECT_NE(answer.text, "Command " + key + " not found") << key;
    EXPECT_EQ(answer.text.find("not allowed"), std::string::npos) << key << ": " << answer.text;
  }
}

TEST_F(Dispatch, ImagesLiveInTheResourceTable) {
  // Two pixels of four RGBA bytes each: width 2 times height 1 times 4 is the 8 bytes given. The
  // answer is the new resource id as JSON, spliced unchanged into the later arguments.
  Answer made = call("plugin:image|new", R"({"rgba":[1,2,3,4,5,6,7,8],"width":2,"height":1})");
  ASSERT_TRUE(made.ok) << made.text;
  const std::string rid = made.text;
  EXPECT_EQ(call("plugin:image|size", R"({"rid":)" + rid + "}").text, R"({"height":1,"width":2})");
  EXPECT_EQ(call("plugin:image|rgba", R"({"rid":)" + rid + "}").text, "[1,2,3,4,5,6,7,8]");
  // Closing through the resources plugin removes the image from the same table, so the size lookup
  // after it fails and names the id.
  EXPECT_TRUE(call("plugin:resources|close", R"({"rid":)" + rid + "}").ok);
  EXPECT_EQ(call("plugin:image|size", R"({"rid":)" + rid + "}").text,
            "resource id " + rid + " is invalid");
  // Three bytes cannot fill one 1×1 RGBA pixel, so the image is refused.
  EXPECT_FALSE(call("plugin:image|new", R"({"rgba":[1,2,3],"width":1,"height":1})").ok);
}

// Only a regular file is opened, and a FIFO without a writer, a device or a folder is refused
// at once (a blocking open would hang this test) in the words of a missing file.
TEST_F(Dispatch, ImageFromPathReadsOnlyRegularFiles) {
  // mkdtemp replaces the XXXXXX in place, so the name must be a writable array.
  char folder_name[] = "/tmp/tolmi-image-XXXXXX";
  ASSERT_NE(::mkdtemp(folder_name), nullptr);
  const std::string folder = folder_name;
  const std::string fifo = folder + "/pipe.png";
  // A FIFO with no writer: opening it for reading would block, so it must be refused by its type
  // before any open that waits.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string png = folder + "/pixels.png";
  // A 3×2 image with alpha at 8 bits per sample, with every pixel set to RGBA 0x11223344, which
  // reads back as 17, 34, 51, 68.
  GdkPixbuf* pixels = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 3, 2);
  gdk_pixbuf_fill(pixels, 0x11223344);
  ASSERT_TRUE(gdk_pixbuf_save(pixels, png.c_str(), "png", nullptr, nullptr));
  g_object_unref(pixels);
  const std::string text_file = folder + "/notes.png";
  std::ofstream(text_file) << "not an image";
  const auto from_path = [&](const std::string& path) {
    return call("plugin:image|from_path", R"({"path":")" + path + R"("})");
  };

  // The expected texts share one prefix, curly quotes included, so a FIFO, a device and a folder
  // differ from a missing file only in the reason at the end.
  const std::string read_error = "the image cannot be read: Failed to open file “";
  const std::pair<std::string, std::string> refused[] = {
      {folder + "/missing.png", read_error + folder + "/missing.png”: No such file or directory"},
      {fifo, read_error + fifo + "”: Not a regular file"},
      {"/dev/null", read_error + "/dev/null”: Not a regular file"},
      {folder, read_error + folder + "”: Not a regular file"},
  };
  for (const auto& [path, error] : refused) {
    const Answer answer = from_path(path);
    EXPECT_FALSE(answer.ok) << path;
    EXPECT_EQ(answer.text, error) << path;
  }
  // A regular file that is not an image gets through reading and fails in the decoder, under a
  // different prefix.
  const Answer undecodable = from_path(text_file);
  EXPECT_FALSE(undecodable.ok);
  EXPECT_TRUE(undecodable.text.starts_with("the image cannot be decoded: ")) << undecodable.text;

  const Answer made = from_path(png);
  ASSERT_TRUE(made.ok) << made.text;
  EXPECT_EQ(call("plugin:image|size", R"({"rid":)" + made.text + "}").text,
            R"({"height":2,"width":3})");
  // The first 16 characters cover the first pixel and the start of the second, showing the fill
  // colour with alpha intact.
  EXPECT_EQ(call("plugin:image|rgba", R"({"rid":)" + made.text + "}").text.substr(0, 16),
            "[17,34,51,68,17,");
  std::filesystem::remove_all(folder);
}

// A file over the limit is refused by its size before anything is read, and a file whose
// size says nothing (/proc/self/pagemap claims 0 bytes and goes on for hundreds of
// gigabytes) is refused once the read passes the limit. A file of exactly the limit is read
// and handed to the decoder.
TEST_F(Dispatch, ImageFromPathReadsAtMostTheLimit) {
  char folder_name[] = "/tmp/tolmi-image-XXXXXX";
  ASSERT_NE(::mkdtemp(folder_name), nullptr);
  const std::string folder = folder_name;
  // Sparse files of the given sizes: no disk space, and they read as zeros.
  const auto sparse = [&](const std::string& name, off_t size) {
    // O_EXCL makes the helper fail rather than reuse an existing file, and ftruncate grows the
    // empty file to the size as a hole.
    const std::string path = folder + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(::ftruncate(fd, size), 0) << path;
    ::close(fd);
    return path;
  };
  const off_t limit = static_cast<off_t>(detail::IMAGE_FILE_LIMIT);
  const std::string too_large = "”: File too large (more than 16 MiB)";
  const std::string read_error = "the image cannot be read: Failed to read from file “";
  // One file at the limit, one a byte over, and one of 1 GiB (1 << 30 bytes).
  const std::string at_limit = sparse("at-limit.png", limit);
  const std::string past_limit = sparse("past-limit.png", limit + 1);
  const std::string gigabyte = sparse("gigabyte.png", off_t{1} << 30);
  // The at-limit file is read whole and reaches the decoder, which rejects its zeros as an unknown
  // format. Only the files over the limit get the size refusal.
  const std::pair<std::string, std::string> cases[] = {
      {past_limit, read_error + past_limit + too_large},
      {gigabyte, read_error + gigabyte + too_large},
      {"/proc/self/pagemap", read_error + "/proc/self/pagemap" + too_large},
      {at_limit, "the image cannot be decoded: Unrecognized image file format"},
  };
  for (const auto& [path, error] : cases) {
    const Answer answer = call("plugin:image|from_path", R"({"path":")" + path + R"("})");
    EXPECT_FALSE(answer.ok) << path;
    EXPECT_EQ(answer.text, error) << path;
  }
  std::filesystem::remove_all(folder);
}

TEST_F(Dispatch, OpenerChecksTheScopeBeforeOpening) {
  // Each allowed address reaches the launcher unchanged and answers null.
  for (const std::string url : {"https://example.com/a?b", "http://example.com",
                                "mailto:shop@example.com", "tel:+37060000000"}) {
    Answer answer = call("plugin:opener|open_url", R"({"url":")" + url + R"("})");
    EXPECT_TRUE(answer.ok) << url << ": " << answer.text;
    EXPECT_EQ(answer.text, "null");
  }
  // file, ftp, javascript and text that is no URL are refused by scope; the launched_ check below
  // confirms they never reached the launcher.
  for (const std::string url :
       {"file:///etc/passwd", "ftp://example.com/", "javascript:alert(1)", "not a url"}) {
    Answer answer = call("plugin:opener|open_url", R"({"url":")" + url + R"("})");
    EXPECT_FALSE(answer.ok) << url;
    EXPECT_EQ(answer.text, "Not allowed to open url " + url);
  }
  EXPECT_EQ(launched_, (std::vector<std::string>{"https://example.com/a?b", "http://example.com",
                                                 "mailto:shop@example.com", "tel:+37060000000"}));

  // A failing launch is reported with the launcher's own text after the address.
  launch_result_ = std::unexpected(std::string("no handler for scheme"));
  EXPECT_EQ(call("plugin:opener|open_url", R"({"url":"https://x.example"})").text,
            "Failed to open url https://x.example: no handler for scheme");

  launched_.clear();
  launch_result_ = {};
  EXPECT_TRUE(call("plugin:opener|reveal_item_in_dir", R"({"path":"/etc/hostname"})").ok);
  EXPECT_EQ(launched_, std::vector<std::string>{"file:///etc"});
  EXPECT_EQ(call("plugin:opener|reveal_item_in_dir", R"({"path":"relative"})").text,
            "Failed to reveal relative: the path is not absolute");
  EXPECT_EQ(call("plugin:opener|reveal_item_in_dir", R"({"path":"/no/such/item"})").text,
            "Failed to reveal /no/such/item: no such file or folder");
}

// A text that becomes a path, a file name or an address is refused when it holds U+0000, which
// the system's C strings would end it at: the image command would open the file before the NUL,
// the opener would hand on the address before it. Nothing is opened, read or launched.
TEST_F(Dispatch, TextsHoldingANulAreRefusedBeforeAnyUse) {
  char folder_name[] = "/tmp/tolmi-nul-XXXXXX";
  ASSERT_NE(::mkdtemp(folder_name), nullptr);
  const std::string folder = folder_name;
  const std::string secret = folder + "/secret.png";
  GdkPixbuf* pixels = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 1, 1);
  ASSERT_TRUE(gdk_pixbuf_save(pixels, secret.c_str(), "png", nullptr, nullptr));
  g_object_unref(pixels);
  const std::string nul = "\\u0000";  // as JSON text writes it
  struct Case {
    std::string command;
    std::string args;
    std::string key;
    std::string text;  // "the text" or "the text at index <i>"
  };
  // Every text argument is covered, including the optional ext and path. For list arguments, the
  // text names the index of the offending item.
  const std::vector<Case> cases = {
      {"plugin:image|from_path", R"({"path":")" + secret + nul + R"(.txt"})", "path", "the text"},
      {"plugin:path|normalize", R"({"path":"/a)" + nul + R"(/b"})", "path", "the text"},
      {"plugin:path|dirname", R"({"path":"/a)" + nul + R"("})", "path", "the text"},
      {"plugin:path|extname", R"({"path":"a.txt)" + nul + R"(.png"})", "path", "the text"},
      {"plugin:path|is_absolute", R"({"path":")" + nul + R"("})", "path", "the text"},
      {"plugin:path|basename", R"({"path":"/a/b)" + nul + R"("})", "path", "the text"},
      {"plugin:path|basename", R"({"path":"/a/b.png","ext":".png)" + nul + R"("})", "ext",
       "the text"},
      {"plugin:path|join", R"({"paths":["/a","b)" + nul + R"("]})", "paths", "the text at index 1"},
      {"plugin:path|resolve", R"({"paths":[")" + nul + R"(/etc"]})", "paths",
       "the text at index 0"},
      {"plugin:path|resolve_directory", R"({"directory":"Temp)" + nul + R"("})", "directory",
       "the text"},
      {"plugin:path|resolve_directory", R"({"directory":"Temp","path":"x)" + nul + R"("})", "path",
       "the text"},
      {"plugin:opener|open_url", R"({"url":"mailto:shop@example.com)" + nul + R"(x"})", "url",
       "the text"},
      {"plugin:opener|reveal_item_in_dir", R"({"path":")" + secret + nul + R"("})", "path",
       "the text"},
      {"plugin:opener|reveal_item_in_dir",
       R"({"paths":[")" + folder + R"(",")" + secret + nul + R"("]})", "paths",
       "the text at index 1"},
  };
  for (const auto& c : cases) {
    // The error names the command without its plugin prefix: "plugin:path|join" becomes "join".
    const std::string command = c.command.substr(c.command.find('|') + 1);
    const Answer answer = call(c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.args;
    EXPECT_EQ(answer.text, "invalid args `" + c.key + "` for command `" + command + "`: " + c.text +
                               " holds U+0000 (NUL), which no file name or address can hold")
        << c.args;
  }
  // No image resource was made and nothing was launched, so each refusal came before any use of
  // the text.
  EXPECT_TRUE(core_->resources.empty());
  EXPECT_TRUE(launched_.empty());
  std::filesystem::remove_all(folder);
}

// An address longer than a command line's argument can be is refused before its scope is
// checked, and its refusal names it by its first 64 bytes (cut before a UTF-8 sequence) and
// its size; an address of the limit is opened.
TEST_F(Dispatch, OpenerRefusesAnAddressNoHandlerCanBeGiven) {
  const std::string start = "mailto:" + std::string(56, 'a');  // 63 bytes, then "ž" (2 bytes)
  // Pads a head with 'b' to an exact byte size.
  const auto padded = [&](std::string head, std::size_t size) {
    head.resize(size, 'b');
    return head;
  };
  // An address of exactly OPENER_URL_LIMIT bytes must still be opened; the refusals below give the
  // size of one byte more as 131072.
  const std::string at_limit = padded("mailto:", OPENER_URL_LIMIT);
  const std::string reason =
      " bytes): the address is longer than the 131071 bytes that a "
      "handler can be given";
  const std::pair<std::string, std::string> refused[] = {
      {padded(start + "ž", OPENER_URL_LIMIT + 1),
       "Failed to open url " + start + "… (131072" + reason},
      {padded("mailto:", 10 << 20),
       "Failed to open url mailto:" + std::string(57, 'b') + "… (10485760" + reason},
      {padded("file:///etc/passwd?", OPENER_URL_LIMIT + 1),
       "Failed to open url file:///etc/passwd?" + std::string(45, 'b') + "… (131072" + reason},
  };
  for (const auto& [url, text] : refused) {
    const Answer answer = call("plugin:opener|open_url", R"({"url":")" + url + R"("})");
    EXPECT_FALSE(answer.ok) << url.size();
    EXPECT_EQ(answer.text, text) << url.size();
  }
  // No refused address reached the launcher.
  EXPECT_TRUE(launched_.empty());
  EXPECT_TRUE(call("plugin:opener|open_url", R"({"url":")" + at_limit + R"("})").ok);
  EXPECT_EQ(launched_, std::vector<std::string>{at_limit});
}

TEST(EventNames, LettersDigitsAndFourMarks) {
  for (std::string_view name : {"usb-change", "a/b:c_d", "X9"}) {
    EXPECT_TRUE(check_event_name(name)) << name;
  }
  // The empty name, a space, a dot, a non-ASCII letter and a newline all fail with the same fixed
  // text.
  for (std::string_view name : {"", "usb change", "usb.change", "ž", "a\n"}) {
    auto checked = check_event_name(name);
    ASSERT_FALSE(checked) << name;
    EXPECT_EQ(checked.error().text,
              "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  }
}

TEST(BrowserKeys, ExactlyTheControlShiftAndAltHeldInEitherCase) {
  using detail::BrowserAction;
  constexpr auto ctrl = GDK_CONTROL_MASK;
  constexpr auto shift = GDK_SHIFT_MASK;
  constexpr auto alt = GDK_MOD1_MASK;
  constexpr auto locks = GDK_LOCK_MASK | GDK_MOD2_MASK;  // Caps Lock and Num Lock
  // Plain F5 or Ctrl+R reloads, Ctrl+F5 or Ctrl+Shift+R bypasses the cache, and Alt+Left and
  // Alt+Right go back and forward. Any other mix gives none, as with Shift+F5, Ctrl+Shift+F5,
  // Ctrl+Alt+R and Ctrl+Alt+Left, and the keypad Left is not Left.
  const struct {
    guint keyval;
    guint state;
    BrowserAction action;
  } cases[] = {
      {GDK_KEY_F5, 0, BrowserAction::reload},
      {GDK_KEY_F5, locks, BrowserAction::reload},
      {GDK_KEY_r, ctrl | locks, BrowserAction::reload},
      {GDK_KEY_R, ctrl | GDK_LOCK_MASK, BrowserAction::reload},  // Caps Lock gives "R"
      {GDK_KEY_F5, ctrl, BrowserAction::reload_past_cache},
      {GDK_KEY_R, ctrl | shift, BrowserAction::reload_past_cache},
      {GDK_KEY_r, ctrl | shift | GDK_LOCK_MASK, BrowserAction::reload_past_cache},
      {GDK_KEY_Left, alt | GDK_MOD2_MASK, BrowserAction::go_back},
      {GDK_KEY_Right, alt, BrowserAction::go_forward},
      {GDK_KEY_r, 0, BrowserAction::none},
      {GDK_KEY_R, shift, BrowserAction::none},
      {GDK_KEY_r, ctrl | alt, BrowserAction::none},
      {GDK_KEY_F5, shift, BrowserAction::none},
      {GDK_KEY_F5, ctrl | shift, BrowserAction::none},
      {GDK_KEY_Left, 0, BrowserAction::none},
      {GDK_KEY_Left, alt | ctrl, BrowserAction::none},
      {GDK_KEY_KP_Left, alt, BrowserAction::none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::key_action(c.keyval, static_cast<GdkModifierType>(c.state)), c.action)
        << gdk_keyval_name(c.keyval) << " with state 0x" << std::hex << c.state;
  }
  // Mouse buttons 8 and 9 go back and forward; other buttons do nothing.
  EXPECT_EQ(detail::button_action(8), BrowserAction::go_back);
  EXPECT_EQ(detail::button_action(9), BrowserAction::go_forward);
  for (guint button : {1u, 2u, 3u, 10u})
    EXPECT_EQ(detail::button_action(button), BrowserAction::none);
}

TEST(BrowserKeys, ALetterOfAnotherScriptIsMatchedByTheFirstLatinLetterOfItsKey) {
  // pressed is the keyval received, and per_group is the keyval the same physical key gives in
  // each layout group (0 for none). matched is what the shortcut table must see.
  const struct {
    guint pressed;
    std::vector<guint> per_group;
    guint matched;
  } cases[] = {
      // us,ru: the R key under either group, in either case
      {GDK_KEY_r, {GDK_KEY_r, GDK_KEY_Cyrillic_ka}, GDK_KEY_r},
      {GDK_KEY_Cyrillic_ka, {GDK_KEY_r, GDK_KEY_Cyrillic_ka}, GDK_KEY_r},
      {GDK_KEY_Cyrillic_KA, {GDK_KEY_r, GDK_KEY_Cyrillic_ka}, GDK_KEY_r},
      // the Latin group after others, or after a group that gives the key nothing
      {GDK_KEY_Cyrillic_ka, {GDK_KEY_Cyrillic_ka, GDK_KEY_Greek_rho, GDK_KEY_r}, GDK_KEY_r},
      {GDK_KEY_Cyrillic_ka, {0, GDK_KEY_r}, GDK_KEY_r},
      // de,ru: a Latin letter beyond ASCII is one, as pressed and as found
      {GDK_KEY_udiaeresis, {GDK_KEY_udiaeresis, GDK_KEY_Cyrillic_ha}, GDK_KEY_udiaeresis},
      {GDK_KEY_Cyrillic_ha, {GDK_KEY_udiaeresis, GDK_KEY_Cyrillic_ha}, GDK_KEY_udiaeresis},
      // a Latin layout keeps its own letters: Dvorak's P where QWERTY has R
      {GDK_KEY_p, {GDK_KEY_p}, GDK_KEY_p},
      // no Latin letter on the key: ru alone, ru,us's [ key, no entries
      {GDK_KEY_Cyrillic_ka, {GDK_KEY_Cyrillic_ka}, GDK_KEY_Cyrillic_ka},
      {GDK_KEY_Cyrillic_ha, {GDK_KEY_Cyrillic_ha, GDK_KEY_bracketleft}, GDK_KEY_Cyrillic_ha},
      {GDK_KEY_Cyrillic_ka, {}, GDK_KEY_Cyrillic_ka},
      // keys that type no letter stay, even where a Latin group has a letter (gr,us's Q key)
      {GDK_KEY_F5, {GDK_KEY_F5}, GDK_KEY_F5},
      {GDK_KEY_Left, {GDK_KEY_Left}, GDK_KEY_Left},
      {GDK_KEY_semicolon, {GDK_KEY_semicolon, GDK_KEY_q}, GDK_KEY_semicolon},
  };
  // When the pressed key is a letter, the first Latin letter among the groups is taken, whichever
  // case was pressed. Otherwise, or when no group has a Latin letter, the pressed keyval stays.
  for (const auto& c : cases) {
    EXPECT_EQ(detail::keyval_to_match(c.pressed, c.per_group), c.matched)
        << gdk_keyval_name(c.pressed) << " with " << c.per_group.size() << " groups";
  }
}

TEST(Assets, LoaderPageDecompressesAndRootNamesIt) {
  auto assets = config::embedded_assets();
  // The root path is served as /index.html; other paths keep their own key.
  EXPECT_EQ(detail::asset_key_for("/"), "/index.html");
  EXPECT_EQ(detail::asset_key_for("/a.js"), "/a.js");
  auto page = assets.find(detail::asset_key_for("/"));
  ASSERT_TRUE(page);
  auto html = detail::brotli_decompress(*page);
  ASSERT_TRUE(html) << html.error();
  EXPECT_NE(html->find("<html"), std::string::npos);
  EXPECT_EQ(detail::content_type_for("/index.html"), "text/html");

  // Half a stream and four bytes that form no stream both fail instead of returning partial
  // output.
  std::vector<unsigned char> truncated(page->begin(), page->begin() + page->size() / 2);
  EXPECT_FALSE(detail::brotli_decompress(truncated));
  const unsigned char garbage[] = {0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(detail::brotli_decompress(garbage));
}

TEST(TaskRuntime, ABlockedTaskHoldsUpNoOther) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  std::promise<std::thread::id> second;
  // The first task waits until released. If tasks ran one after another, the second would never
  // start and the 30-second wait would fail.
  spawn_async_task([released] { released.wait(); });
  spawn_async_task([&second] { second.set_value(std::this_thread::get_id()); });
  auto ran = second.get_future();
  ASSERT_EQ(ran.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The second task ran on a thread other than the test's, so spawn_async_task does not run tasks
  // inline.
  EXPECT_NE(ran.get(), std::this_thread::get_id());
  // Releases the first task so its thread can finish after the test ends.
  release->set_value();
}

}  // namespace
}  // namespace tolmi::platform::webview
