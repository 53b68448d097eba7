// Helpers of the image tools' program tests: image files in the native format
// written and read in-process (with first indices), python3 checks run in the
// test's directory, and one fixture that runs a tool there.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "y7/core.h"
#include "y7/imageio.h"
#include "y7/testerrors.h"
#include "y7/testsupport.h"

namespace y7::tooltest {

namespace fs = std::filesystem;

using y7::test::TakeMessageText;

struct Img {
  std::vector<uint64_t> size;
  std::vector<int64_t> low;
  uint32_t type = TypeReal32;
  uint32_t attr = 0;
  std::vector<unsigned char> bytes;

  template <class T>
  std::vector<T> As() const {
    std::vector<T> v(bytes.size() / sizeof(T));
    if (!v.empty()) std::memcpy(v.data(), bytes.data(), bytes.size());
    return v;
  }
};

template <class T>
Img Make(std::vector<uint64_t> size, uint32_t type, const std::vector<T> &values, std::vector<int64_t> low = {},
         uint32_t attr = 0) {
  Img im{std::move(size), std::move(low), type, attr, {}};
  if (im.low.empty()) im.low.assign(im.size.size(), 0);
  im.bytes.resize(values.size() * sizeof(T));
  if (!values.empty()) std::memcpy(im.bytes.data(), values.data(), im.bytes.size());
  return im;
}

inline void Save(const fs::path &path, const Img &im) {
  ImageMeta m{im.size.size(), const_cast<uint64_t *>(im.size.data()), const_cast<int64_t *>(im.low.data()), im.type,
              im.attr};
  ASSERT_EQ(ImageioOut(path.c_str(), &m, im.bytes.data(), &ImageioParamDefault), 0) << TakeMessageText();
}

inline Img Load(const fs::path &path) {
  ImageMeta m{};
  Img im;
  Imageio *h = ImageioOpenReadOnly(path.c_str(), &m, &ImageioParamDefault);
  EXPECT_NE(h, nullptr) << TakeMessageText();
  if (!h) return im;
  im.size.assign(m.size, m.size + m.dim);
  im.low.assign(m.low, m.low + m.dim);
  im.type = m.type;
  im.attr = m.attr;
  uint64_t n = 1;
  for (uint64_t s : im.size) n *= s;
  im.bytes.resize(n * (m.type & 0xff));
  EXPECT_EQ(ImageioRead(h, 0, n, im.bytes.data()), 0) << TakeMessageText();
  EXPECT_EQ(ImageioClose(h), 0);
  return im;
}

// Registers the core and image I/O modules once for the in-process helpers.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    BaseModule.init(nullptr);
    ImageioModule.init(nullptr);
  }
};

// A command line the tool must refuse, and a piece of the message it gives.
struct Refusal {
  std::vector<std::string> args;
  const char *message;
};

// Registered once for every test binary that includes this header.
inline ::testing::Environment *const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// Runs one tool in a fresh directory.
class ToolTest : public ::testing::Test {
 protected:
  explicit ToolTest(std::string tool) : tool_(std::move(tool)) {}
  y7::test::RunResult Tool(const std::vector<std::string> &args, std::map<std::string, std::string> env = {}) {
    y7::test::RunOptions opt;
    opt.cwd = dir_.path();
    opt.env = std::move(env);
    return y7::test::Run(tool_, args, opt);
  }
  // Runs a python3 script in the test directory; its standard output.
  std::string Py(const std::string &script) {
    y7::test::RunOptions opt;
    opt.cwd = dir_.path();
    const y7::test::RunResult r = y7::test::RunPython(script, {}, opt);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  // Each refusal: exit status 1, the message on standard error, nothing on
  // standard output, and no file output (when named) left behind.
  template <size_t N>
  void ExpectRefused(const Refusal (&cases)[N], const std::string &output = "") {
    for (const Refusal &c : cases) {
      SCOPED_TRACE(testing::PrintToString(c.args));
      const y7::test::RunResult r = Tool(c.args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      if (!output.empty()) {
        EXPECT_FALSE(Exists(output));
      }
    }
  }
  // Runs the tool with its standard output on a full device: it must fail.
  void ExpectFullOutputFails(const std::string &args) {
    y7::test::RunOptions opt;
    opt.cwd = dir_.path();
    const y7::test::RunResult r =
        y7::test::Run("/bin/sh", {"-c", y7::test::Program(tool_).string() + " " + args + " > /dev/full"}, opt);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write standard output"), std::string::npos) << r.err;
  }
  fs::path P(const std::string &name) const { return dir_ / name; }
  bool Exists(const std::string &name) const { return fs::exists(P(name)); }

  std::string tool_;
  y7::test::TempDir dir_;
};

}  // namespace y7::tooltest
