// The plug-in loader: the directories of Y7PLUGINPATH, a broken plug-in
// reported once while the others load, a missing plug-in no error.
#include <filesystem>
#include <fstream>
#include <string>

#include "common.h"

namespace fs = std::filesystem;
using namespace y7::imageio::test;

namespace {

size_t Count(const std::string &text, const std::string &word) {
  size_t n = 0;
  for (size_t pos = text.find(word); pos != std::string::npos; pos = text.find(word, pos + 1)) ++n;
  return n;
}

TEST(PluginLoader, BrokenPluginReportedOnceOthersLoad) {
  const fs::path broken = MakeTempDir();
  std::ofstream(broken / "liby7ccp4plug.so") << "not a shared library\n";
  // A real library without the descriptor its name promises.
  fs::copy_file(fs::path(Y7_FAKE_PLUGIN_DIR) / "liby7emplug.so", broken / "liby7suprimplug.so");
  const std::string path = ":" + broken.string() + "::" + Y7_FAKE_PLUGIN_DIR;
  setenv("Y7PLUGINPATH", path.c_str(), 1);

  testing::internal::CaptureStderr();
  EXPECT_EQ(ImageioFormatCheck("EM"), 0);  // from the later directory
  EXPECT_EQ(ImageioFormatCheck("CCP4"), static_cast<int>(E_IMAGEIO_FMTNAME));
  EXPECT_EQ(ImageioModule.init(nullptr), 0);  // a second start-up loads nothing again
  EXPECT_EQ(ImageioFormatCheck("em"), 0);
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(Count(err, "liby7ccp4plug.so not loaded"), 1u) << err;
  EXPECT_EQ(Count(err, "no module descriptor SuprimioModule"), 1u) << err;
  EXPECT_EQ(Count(err, "\n"), 2u) << err;
  EXPECT_EQ(ExceptionGet(1), 0u) << Joined(TakeMessages());

  // The plug-in's formats serve detection; the missing one is a clear error on create.
  const uint64_t size[1] = {4};
  const ImageMeta m{1, const_cast<uint64_t *>(size), nullptr, TypeInt16, 0};
  EXPECT_EQ(ImageioCreate((broken / "x.mrc").c_str(), &m, nullptr), nullptr);
  const std::string text = Joined(TakeMessages());
  EXPECT_NE(text.find("CCP4 (format plug-in not loaded)"), std::string::npos) << text;
  fs::remove_all(broken);
}

}  // namespace
