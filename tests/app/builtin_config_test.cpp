#include <gtest/gtest.h>

#include <glib.h>
#include <vips/vips8>

#include "app/start.hpp"
#include "config/builtin_config.hpp"
#include "config/builtin_files.hpp"
#include "config/builtin_icon.hpp"
#include "nrv/framework/fake_backend.hpp"
#include "nrv/framework/plugins/updater.hpp"

namespace nrv::app {
namespace {

TEST(BuiltinConfig, IdentityAndSecurity) {
  const auto config = builtin_config();
  EXPECT_EQ(config.product_name, "Norvessa");
  EXPECT_EQ(config.version, "0.2.0");
  EXPECT_EQ(config.identifier, "ai.norvessa.desktop");
  EXPECT_TRUE(config.global_script_object);
  EXPECT_TRUE(config.policy_additions);
  EXPECT_FALSE(config.freeze_prototype);
  EXPECT_EQ(config.content_security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' "
            "'unsafe-inline'; img-src 'self' data:; connect-src 'none'");
  EXPECT_EQ(config.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                    "icons/128x128@2x.png"}));
}

TEST(BuiltinConfig, PluginMapHoldsLinkSchemeAndUpdater) {
  const auto config = builtin_config();
  ASSERT_EQ(config.plugins.size(), 2u);
  EXPECT_EQ(config.plugins.begin()->first, "deep-link");
  EXPECT_EQ(config.plugins.at("deep-link").dump(), R"({"desktop":{"schemes":["norvessa"]}})");
  const auto& updater = config.plugins.at("updater");
  EXPECT_EQ(updater.at("endpoints"),
            nrv::Json::array({"https://app.norvessa.ai/desktop/updates/{{target}}/{{arch}}/"
                              "{{current_version}}"}));
  EXPECT_EQ(updater.at("pubkey"), std::string(update_pubkey()));
  EXPECT_EQ(updater.at("requireSignedVersion"), true);
  EXPECT_EQ(updater.at("windows").dump(), R"({"installMode":"passive"})");
  EXPECT_EQ(updater.size(), 4u);
}

TEST(BuiltinConfig, PackageInformation) {
  const auto package = package_info();
  EXPECT_EQ(package.name, "Norvessa");
  EXPECT_EQ(package.version.to_string(), "0.2.0");
  EXPECT_EQ(package.version.major, 0u);
  EXPECT_EQ(package.version.minor, 2u);
  EXPECT_EQ(package.authors, "Norvessa");
  EXPECT_EQ(package.description, "Norvessa for macOS and Windows");
  EXPECT_EQ(package.build_package_name, "norvessa-desktop");
}

TEST(GeneratedContext, AssembledOnTheConfigurationThread) {
  const auto context = build_context_on_config_thread();
  EXPECT_EQ(context.config.identifier, "ai.norvessa.desktop");
  EXPECT_EQ(context.assets.files.size(), 7u);
  EXPECT_EQ(context.global_script_modules.size(), 10u);
  EXPECT_EQ(context.permissions.size(), 20u);
  EXPECT_FALSE(context.app_icon.has_value());
  EXPECT_FALSE(context.tray_icon.has_value());
  ASSERT_TRUE(context.default_window_icon.has_value());
  EXPECT_EQ(context.default_window_icon->width, 128u);
  EXPECT_EQ(context.default_window_icon->height, 128u);
  EXPECT_EQ(context.default_window_icon->pixels.size(), 128u * 128u * 4u);
}

TEST(ConfigThread, EightMebibyteStackAndItsName) {
  std::size_t stack = 0;
  char name[16] = {};
  bool other_thread = false;
  const auto caller = pthread_self();
  run_on_config_thread([&] {
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    pthread_getname_np(pthread_self(), name, sizeof name);
    other_thread = pthread_equal(caller, pthread_self()) == 0;
  });
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, kConfigThreadStackBytes);
  EXPECT_STREQ(name, "config");
}

TEST(WindowIcon, PictureWithoutAlphaComesOutOpaque) {
  ASSERT_EQ(VIPS_INIT("norvessa-test"), 0);
  const vips::VImage grey =
      vips::VImage::black(3, 2, vips::VImage::option()->set("bands", 3)).linear(1.0, 40.0);
  void* buffer = nullptr;
  std::size_t size = 0;
  grey.cast(VIPS_FORMAT_UCHAR).write_to_buffer(".png", &buffer, &size);
  const auto decoded = decode_png_rgba({static_cast<const unsigned char*>(buffer), size});
  g_free(buffer);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->width, 3u);
  EXPECT_EQ(decoded->height, 2u);
  ASSERT_EQ(decoded->pixels.size(), 3u * 2u * 4u);
  for (std::size_t i = 0; i < decoded->pixels.size(); i += 4) {
    EXPECT_EQ(decoded->pixels[i], 40);
    EXPECT_EQ(decoded->pixels[i + 3], 255);
  }
  const unsigned char junk[] = {1, 2, 3};
  EXPECT_FALSE(decode_png_rgba(junk).has_value());
}

TEST(UpdateFeed, ConfiguredOriginWhateverTheAppUrl) {
  auto context = generated_context(embedded_assets());
  auto fake = std::make_shared<framework::FakeBackend>();
  framework::AppBuilder builder(fake);
  auto updater = std::make_shared<framework::UpdaterPlugin>();
  builder.plugin(updater);
  ASSERT_TRUE(std::move(builder).build(std::move(context)).has_value());
  EXPECT_EQ(updater->current_version().to_string(), "0.2.0");
  EXPECT_EQ(updater->endpoint_urls().value(),
            std::vector<std::string>{"https://app.norvessa.ai/desktop/updates/linux/" +
                                     std::string(framework::UpdaterPlugin::arch()) + "/0.2.0"});
}

}  // namespace
}  // namespace nrv::app
