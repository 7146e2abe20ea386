/*
 * Tests the application context built from the embedded assets: the configuration's identity and
 * settings, the package information, the icons, the permission authority and the asset table. The
 * fixture builds a fresh context for each test with context_thread_main. The failure test calls
 * build_app_context with one bad compiled-in value at a time and checks the prefix of each error
 * message.
 */
#include "config/app_context.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tolmi/remote_origin.hpp"

namespace tolmi::config {
namespace {

std::string decompress(std::span<const unsigned char> bytes) {
  // The output goes into a fixed 64 KiB buffer. size goes in as its capacity and comes back as the
  // decoded length.
  std::string out(64 * 1024, '\0');
  std::size_t size = out.size();
  const auto result = BrotliDecoderDecompress(bytes.size(), bytes.data(), &size,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  // Any result other than success gives a marker string, which the later find checks will not
  // match.
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return "<not brotli>";
  out.resize(size);
  return out;
}

class AppContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = context_thread_main(embedded_assets());
    // A failed ASSERT in SetUp stops the test before its body dereferences context.
    ASSERT_TRUE(built) << built.error();
    context = std::make_unique<ApplicationContext>(std::move(*built));
  }
  std::unique_ptr<ApplicationContext> context;
};

TEST_F(AppContextTest, IdentityAndSettings) {
  const Configuration& config = context->config;
  EXPECT_EQ(config.identity.product_name, "TOLMI Dervinta");
  EXPECT_EQ(config.identity.version, "0.2.0");
  EXPECT_EQ(config.identity.identifier, "lt.tolmi.dervinta");
  EXPECT_TRUE(config.app.windows.empty());
  EXPECT_FALSE(config.app.content_security_policy);
  EXPECT_FALSE(config.app.freeze_prototype);
  EXPECT_FALSE(config.app.asset_scope);
  EXPECT_TRUE(config.app.extra_headers.empty());
  EXPECT_EQ(config.build.frontend_folder, "./frontend");
  EXPECT_EQ(config.build.dev_server_url.scheme, "http");
  EXPECT_EQ(config.build.dev_server_url.host, "localhost");
  EXPECT_FALSE(config.bundle.browser_runtime_folder);

  ASSERT_EQ(config.plugins.size(), 1u);
  EXPECT_EQ(config.plugins.at("opener"), platform::json::Value::object());
}

TEST_F(AppContextTest, IconFilesExistInOrder) {
  const std::vector<std::filesystem::path> expected = {"icons/32x32.png", "icons/128x128.png",
                                                       "icons/128x128@2x.png", "icons/icon.icns",
                                                       "icons/icon.ico"};
  EXPECT_EQ(context->config.bundle.icons, expected);
  // PNG width and height sit big-endian at bytes 16 and 20.
  const std::vector<std::pair<std::string, std::uint32_t>> pngs = {
      {"icons/32x32.png", 32}, {"icons/128x128.png", 128}, {"icons/128x128@2x.png", 256}};
  for (const auto& [path, size] : pngs) {
    // The files are read from the source tree on disk, so this checks the real icon files rather
    // than anything embedded.
    std::ifstream file(std::filesystem::path(TOLMI_SOURCE_DIR) / path, std::ios::binary);
    std::string header(24, '\0');
    ASSERT_TRUE(file.read(header.data(), 24)) << path;
    // Bytes 1 to 3 of a PNG signature spell "PNG".
    EXPECT_EQ(header.substr(1, 3), "PNG") << path;
    const auto be32 = [&](std::size_t at) {
      std::uint32_t v = 0;
      for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(header[at + i]);
      return v;
    };
    EXPECT_EQ(be32(16), size) << path;
    EXPECT_EQ(be32(20), size) << path;
  }
  for (const char* path : {"icons/icon.icns", "icons/icon.ico"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(TOLMI_SOURCE_DIR) / path));
  }
}

TEST_F(AppContextTest, PackageAndIcons) {
  const PackageInfo& package = context->package;
  EXPECT_EQ(package.name, "TOLMI Dervinta");
  EXPECT_EQ(package.version, (SemanticVersion{0, 2, 0, "", ""}));
  EXPECT_EQ(package.authors, "");
  EXPECT_EQ(package.description, "");
  EXPECT_EQ(package.package_name, "tolmi-app-desktop");

  EXPECT_FALSE(context->app_icon);
  const Icon& icon = context->default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 4096 bytes is 32 × 32 pixels times 4 RGBA bytes each.
  EXPECT_EQ(icon.rgba.size(), 4096u);
  // The context refers to the constant pixels rather than holding a copy.
  EXPECT_EQ(icon.rgba.data(), default_window_icon().rgba.data());
}

TEST_F(AppContextTest, AuthorityAndAssets) {
  // The 95 allowed keys match the count that grant_table_test pins for the built grant table.
  EXPECT_EQ(context->authority.manifests.size(), 11u);
  EXPECT_EQ(context->authority.grants.allowed.size(), 95u);
  EXPECT_FALSE(context->authority.app_declares_manifest);

  const AssetTable& assets = context->assets;
  EXPECT_EQ(assets.size(), 1u);
  const auto page = assets.find("/index.html");
  ASSERT_TRUE(page);
  // Lookup is exact: "/" does not fall back to the index page, letter case matters, and a trailing
  // slash does not match.
  EXPECT_FALSE(assets.find("/"));
  EXPECT_FALSE(assets.find("/INDEX.HTML"));
  EXPECT_FALSE(assets.find("/index.html/"));

  // Stored Brotli-compressed, with the configured remote address filled in.
  const std::string html = decompress(*page);
  EXPECT_NE(html.find("<title>TOLMI Dervinta</title>"), std::string::npos);
  // The loader names the remote origin itself, without a path.
  EXPECT_NE(html.find("const REMOTE_URL = \"" + std::string(REMOTE_ORIGIN) + "\";"),
            std::string::npos);
  // No "@TOLMI_" marker is left unsubstituted in the page.
  EXPECT_EQ(html.find("@TOLMI_"), std::string::npos);
}

TEST(AppContextFailureTest, FailingCompiledInValueEndsTheBuildWithItsMessage) {
  struct Case {
    ContextValues values;
    std::string message;
  };
  // Each ContextValues changes a single field. Only the message prefix is compared, because the
  // rest of each message is detail from the parser.
  ContextValues bad_url;
  bad_url.dev_server_url = "//localhost:1420";
  ContextValues bad_version;
  bad_version.version = "0.2";
  ContextValues bad_pattern;
  bad_pattern.remote_pattern = "https://host/app";
  const std::vector<Case> cases = {
      {bad_url, "invalid URL `//localhost:1420`: "},
      {bad_version, "invalid semantic version `0.2`: "},
      {bad_pattern, "invalid URL pattern `https://host/app`: "},
  };
  for (const Case& c : cases) {
    const auto built = build_app_context(embedded_assets(), c.values);
    ASSERT_FALSE(built) << c.message;
    EXPECT_TRUE(built.error().starts_with(c.message)) << built.error();
  }
}

}  // namespace
}  // namespace tolmi::config
