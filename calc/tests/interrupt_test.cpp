// y7calc in place, stopped by a signal at exact moments (the interposer
// raises it at a chosen system call): the old file stays byte for byte and
// no temporary file is left, also through a hard link, where the result is
// written back into the file at the end. Also: a
// disk without room for the copy, a file-size limit, and a hang-up signal
// the program was started to ignore.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tooltest.h"
#include "y7/testsupport.h"

namespace y7::calc::test {
namespace {

namespace fs = std::filesystem;
using y7::test::ReadFile;
using y7::test::RunOptions;
using y7::test::RunResult;
using y7::tooltest::Make;
using y7::tooltest::Save;

class CalcInterrupted : public y7::tooltest::ToolTest {
 protected:
  CalcInterrupted() : ToolTest("y7calc") {}

  // y7calc with the interposer's rules; counts, when asked, go to "counts".
  RunResult Calc(const std::vector<std::string> &args, const std::string &rules, bool count = false) {
    return Run(y7::test::Program("y7calc").string(), args, rules, count);
  }
  RunResult Run(const std::string &program, const std::vector<std::string> &args, const std::string &rules,
                bool count = false) {
    RunOptions opt;
    opt.cwd = dir_.path();
    y7::test::Interpose(opt);
    if (!rules.empty()) opt.env["Y7_INTERPOSE"] = rules;
    if (count) opt.env["Y7_INTERPOSE_COUNT"] = P("counts").string();
    return y7::test::Run(program, args, opt);
  }
  // The count of a call in the last counted run.
  long Count(const std::string &call) {
    const std::string text = ReadFile(P("counts"));
    const size_t at = text.find(call + " ");
    return at == std::string::npos ? -1 : std::stol(text.substr(at + call.size() + 1));
  }
  std::vector<std::string> Names() {
    std::vector<std::string> v;
    for (const auto &e : fs::directory_iterator(dir_.path())) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }
  ino_t Inode(const std::string &name) {
    struct stat st {};
    EXPECT_EQ(stat(P(name).c_str(), &st), 0);
    return st.st_ino;
  }
  // A small real32 image in the native format, or in MRC through y7calc.
  std::string MakeFile(const std::string &name) {
    std::vector<float> v(24 * 20 * 3);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 97) * 0.25f - 7;
    if (name.ends_with(".y7")) {
      Save(P(name), Make<float>({24, 20, 3}, TypeReal32, v));
    } else {
      Save(P("s.y7"), Make<float>({24, 20, 3}, TypeReal32, v));
      EXPECT_EQ(Tool({name, "=", "+", "s.y7"}).status, 0);
      fs::remove(P("s.y7"));
    }
    return ReadFile(P(name));
  }
};

// Every in-place form: unary, a number operand, the whole-image
// normalisation (read twice), the file as its own operand, and MRC.
struct Form {
  const char *file;
  std::vector<std::string> args;
};
const Form kForms[] = {
    {"f.y7", {"f.y7", "atan"}},
    {"f.y7", {"f.y7", "*", "2"}},
    {"f.y7", {"f.y7", "-mean"}},
    {"f.y7", {"f.y7", "*", "f.y7"}},
    {"f.mrc", {"-fmt", "MRC", "f.mrc", "/rms"}},
};
const int kHandled[] = {SIGINT, SIGTERM, SIGHUP};

TEST_F(CalcInterrupted, ReplaceableFileIsOldOrNew) {
  for (const Form &form : kForms) {
    SCOPED_TRACE(testing::PrintToString(form.args));
    const std::string before = MakeFile(form.file);
    const ino_t inode = Inode(form.file);
    const RunResult whole = Calc(form.args, "", true);
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(whole.err, "");
    EXPECT_EQ(Count("rename"), 1);
    const long writes = Count("pwrite");
    const long syncs = Count("fsync");
    fs::remove(P("counts"));
    const std::string after = ReadFile(P(form.file));
    EXPECT_NE(after, before);
    // Replaced by the copy, which took the result.
    EXPECT_NE(Inode(form.file), inode);
    EXPECT_EQ(Names(), std::vector<std::string>{form.file});
    // Early: at the first write, into the copy just made; late: the copy
    // complete, as it is flushed before the rename. SIGKILL: after the last
    // write. At the rename, which gives the result its name, the signal
    // waits for its outcome: the result has its name and the run ends with
    // status 0.
    std::vector<std::pair<int, std::string>> stops;
    for (int sig : kHandled)
      for (const std::string &at : {std::string("pwrite:1"), "fsync:" + std::to_string(syncs), std::string("rename:1")})
        stops.emplace_back(sig, at);
    stops.emplace_back(SIGKILL, "fsync:1");
    for (const auto &[sig, at] : stops) {
      SCOPED_TRACE(std::string(strsignal(sig)) + " at " + at);
      y7::test::WriteFile(P(form.file), before);
      const RunResult r = Calc(form.args, at + ":sig=" + std::to_string(sig));
      if (at == "rename:1") {
        EXPECT_EQ(r.status, 0) << r.err;
        // Outside the text labels of an MRC header, which hold the time of
        // writing.
        const std::string now = ReadFile(P(form.file));
        const size_t labels = std::string(form.file).ends_with(".mrc") ? 224 : after.size();
        EXPECT_TRUE(now.size() == after.size() && now.substr(0, labels) == after.substr(0, labels) &&
                    (labels == after.size() || now.substr(1024) == after.substr(1024)))
            << "the file is not the whole result";
        EXPECT_EQ(Names(), std::vector<std::string>{form.file});
        continue;
      }
      EXPECT_TRUE(r.signaled);
      EXPECT_EQ(r.status, 128 + sig);
      EXPECT_TRUE(ReadFile(P(form.file)) == before) << "the file changed";
      // SIGKILL cannot be handled: its copy stays beside the file.
      if (sig != SIGKILL) {
        EXPECT_EQ(Names(), std::vector<std::string>{form.file});
      }
      for (const std::string &n : Names())
        if (n != form.file) fs::remove(P(n));
    }
    // The last write into the copy, the final header, fails (the disk
    // full): the run fails, naming the file, and the copy, which holds no
    // whole image, never takes the file's place.
    y7::test::WriteFile(P(form.file), before);
    const ino_t kept = Inode(form.file);
    const RunResult full = Calc(form.args, "pwrite:" + std::to_string(writes) + ":err=28");
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, std::string("y7calc: write failure, ") + form.file + ": no space left on device\n");
    EXPECT_TRUE(ReadFile(P(form.file)) == before) << "the file changed";
    EXPECT_EQ(Inode(form.file), kept);
    EXPECT_EQ(Names(), std::vector<std::string>{form.file});
    fs::remove(P(form.file));
  }
}

// y7 header: the state word at byte 12, 0xFFFF while incomplete.
bool Incomplete(const std::string &bytes) {
  return bytes.size() > 16 && static_cast<unsigned char>(bytes[12]) == 0xff &&
         static_cast<unsigned char>(bytes[13]) == 0xff;
}

TEST_F(CalcInterrupted, HardLinkedFileIsRewrittenInPlace) {
  for (const Form &form : kForms) {
    if (!std::string(form.file).ends_with(".y7")) continue;
    SCOPED_TRACE(testing::PrintToString(form.args));
    const std::string before = MakeFile(form.file);
    fs::create_hard_link(P(form.file), P("link.y7"));
    const ino_t inode = Inode(form.file);
    const RunResult whole = Calc(form.args, "", true);
    ASSERT_EQ(whole.status, 0) << whole.err;
    const long writes = Count("pwrite");
    fs::remove(P("counts"));
    ASSERT_GE(writes, 3);
    const std::string after = ReadFile(P(form.file));
    EXPECT_NE(after, before);
    EXPECT_FALSE(Incomplete(after));
    EXPECT_EQ(Inode(form.file), inode);
    EXPECT_TRUE(ReadFile(P("link.y7")) == after);
    EXPECT_EQ(Names(), (std::vector<std::string>{form.file, "link.y7"}));
    for (int sig : kHandled)
      // Early: the first write of data, after the incomplete mark; late: the
      // last write of data. At the final header, which completes the
      // change, the signal waits for it: the run ends with status 0.
      for (const std::string &at : {std::string("pwrite:2"), "pwrite:" + std::to_string(writes - 1),
                                    "pwrite:" + std::to_string(writes)}) {
        SCOPED_TRACE(std::string(strsignal(sig)) + " at " + at);
        y7::test::WriteFile(P(form.file), before);
        const RunResult r = Calc(form.args, at + ":sig=" + std::to_string(sig));
        if (at == "pwrite:" + std::to_string(writes)) {
          EXPECT_EQ(r.status, 0) << r.err;
          EXPECT_TRUE(ReadFile(P(form.file)) == after) << "the file is not the whole result";
          EXPECT_TRUE(ReadFile(P("link.y7")) == after);
          continue;
        }
        EXPECT_EQ(r.status, 128 + sig);
        EXPECT_EQ(Inode(form.file), inode);
        // The result was made apart from the file: it is as it was, under
        // both names, and nothing else is left.
        EXPECT_TRUE(ReadFile(P(form.file)) == before) << "the file changed";
        EXPECT_TRUE(ReadFile(P("link.y7")) == before);
        EXPECT_EQ(Names(), (std::vector<std::string>{form.file, "link.y7"}));
      }
    fs::remove(P(form.file));
    fs::remove(P("link.y7"));
  }
}

// A write-back in place (the file has another hard link) that fails:
// nothing written, or part of it (a disk that fills part-way), puts the
// former bytes back and leaves nothing else, said as a plain failure; where
// putting them back fails too, the message names the copy that holds them.
// Once the new contents are whole, a failed flush says that they are in
// place, and where the former ones are. Numbers of the copies used up are
// said as every program says them. The copy's name reaches the disk
// (its directory flushed) before the file is written.
TEST_F(CalcInterrupted, AFailedWriteBackPutsTheFormerBytesBackOrSaysWhereTheyAre) {
  const std::string before = MakeFile("f.y7");
  fs::create_hard_link(P("f.y7"), P("link.y7"));
  const RunResult whole = Run(y7::test::Program("y7calc").string(), {"f.y7", "atan"}, "", true);
  ASSERT_EQ(whole.status, 0) << whole.err;
  const std::string after = ReadFile(P("f.y7"));
  const long copies = Count("copy_file_range"), flushes = Count("fsync");
  fs::remove(P("counts"));
  const std::string back = "copy_file_range:" + std::to_string(copies);
  const std::string part = back + ":short=4096," + "copy_file_range:" + std::to_string(copies + 1) + ":err=28";
  const std::vector<std::string> as_it_was{"f.y7", "link.y7"}, kept{"f.y7", "f.y7.~1~", "link.y7"};
  const struct {
    std::string rules;
    const char *err;
    bool changed;  // the file is not as it was
  } cases[] = {
      {back + ":err=28", "y7calc: cannot create or replace image file: No space left on device, f.y7\n", false},
      {part, "y7calc: cannot create or replace image file: No space left on device, f.y7\n", false},
      {part + ",copy_file_range:" + std::to_string(copies + 2) + ":err=5",
       "y7calc: write failure, f.y7: no space left on device; it may be left part-written; its former contents are "
       "kept in f.y7.~1~\n",
       true},
      {"fsync:" + std::to_string(flushes) + ":err=5",
       "y7calc: write failure, f.y7: input/output error; its new contents are in place but may not be on the disk; "
       "the change is made and is not to be repeated; its former contents are kept in f.y7.~1~\n",
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.rules);
    for (const char *name : {"f.y7.~1~", "f.y7"}) fs::remove(P(name));
    y7::test::WriteFile(P("f.y7"), before);
    fs::create_hard_link(P("f.y7"), P("link.y7.new"));
    fs::rename(P("link.y7.new"), P("link.y7"));
    const RunResult r = Calc({"f.y7", "atan"}, c.rules);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(Names(), c.changed ? kept : as_it_was);
    EXPECT_EQ(ReadFile(P("f.y7")) == before, !c.changed);
    if (c.changed) {
      EXPECT_TRUE(ReadFile(P("f.y7.~1~")) == before);
    }
  }
  EXPECT_TRUE(ReadFile(P("f.y7")) == after) << "a whole new file";
  // The numbers used up.
  fs::remove(P("f.y7.~1~"));
  y7::test::WriteFile(P("f.y7"), before);
  y7::test::WriteFile(P("f.y7.~18446744073709551615~"), "the last copy");
  const RunResult r = Calc({"f.y7", "atan"}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "y7calc: write failure, f.y7.~18446744073709551615~: the numbers of the copies are used up; the "
                   "former contents cannot be kept, so f.y7 is left as it was\n");
  EXPECT_TRUE(ReadFile(P("f.y7")) == before);
  fs::remove(P("f.y7.~18446744073709551615~"));
  // The order of the calls that name the copy and write the file.
  RunOptions opt;
  opt.cwd = dir_.path();
  y7::test::Interpose(opt, {{"Y7_INTERPOSE_TRACE", P("trace").string()}});
  ASSERT_EQ(y7::test::Run(y7::test::Program("y7calc"), {"f.y7", "atan"}, opt).status, 0);
  std::vector<std::string> lines;
  std::istringstream trace(ReadFile(P("trace")));
  for (std::string line; std::getline(trace, line);) lines.push_back(line);
  const std::string dir = fs::canonical(dir_.path()).string(), file = dir + "/f.y7";
  const auto named = std::find_if(lines.begin(), lines.end(), [&](const std::string &l) {
    return l.starts_with("renameat2 ") && l.ends_with(" f.y7.~1~");
  });
  ASSERT_NE(named, lines.end()) << ReadFile(P("trace"));
  const auto written = std::find_if(named, lines.end(), [&](const std::string &l) {
    return l == "copy_file_range " + file || l == "pwrite " + file;
  });
  ASSERT_NE(written, lines.end()) << ReadFile(P("trace"));
  EXPECT_NE(std::find(named, written, "fsync " + dir), written) << "the directory is not flushed in between";
  // A write-back cut short: the former bytes written back are cut to their
  // length and flushed before their copy goes, so that no moment of a
  // power loss finds neither.
  y7::test::WriteFile(P("f.y7"), before);
  fs::remove(P("trace"));
  opt.env["Y7_INTERPOSE"] = part;
  ASSERT_EQ(y7::test::Run(y7::test::Program("y7calc"), {"f.y7", "atan"}, opt).status, 1);
  EXPECT_TRUE(ReadFile(P("f.y7")) == before);
  lines.clear();
  std::istringstream cut(ReadFile(P("trace")));
  for (std::string line; std::getline(cut, line);) lines.push_back(line);
  const auto gone = std::find_if(lines.begin(), lines.end(), [&](const std::string &l) {
    return l.starts_with("unlink ") && l.ends_with("f.y7.~1~");
  });
  ASSERT_NE(gone, lines.end()) << ReadFile(P("trace"));
  const auto put = std::find_if(std::make_reverse_iterator(gone), lines.rend(), [&](const std::string &l) {
    return l == "copy_file_range " + file || l == "pwrite " + file;
  }).base();
  ASSERT_NE(put, lines.begin()) << ReadFile(P("trace"));
  EXPECT_NE(std::find(put, gone, "ftruncate " + file), gone) << ReadFile(P("trace"));
  EXPECT_NE(std::find(put, gone, "fsync " + file), gone) << ReadFile(P("trace"));
}

// No room for the copy: said on standard error, and the file is rewritten
// in place to the same bytes as through a copy.
TEST_F(CalcInterrupted, NoRoomForTheCopyRewritesInPlace) {
  const std::string before = MakeFile("f.y7");
  ASSERT_EQ(Tool({"f.y7", "atan"}).status, 0);
  const std::string after = ReadFile(P("f.y7"));
  for (const char *err : {"28", "122"}) {  // ENOSPC, EDQUOT
    SCOPED_TRACE(err);
    y7::test::WriteFile(P("f.y7"), before);
    const ino_t inode = Inode("f.y7");
    const RunResult r = Calc({"f.y7", "atan"}, std::string("fallocate:1:err=") + err);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "y7calc: no room for a copy of f.y7 beside it: the file is rewritten in place\n");
    EXPECT_EQ(Inode("f.y7"), inode);
    EXPECT_TRUE(ReadFile(P("f.y7")) == after);
    EXPECT_EQ(Names(), std::vector<std::string>{"f.y7"});
  }
  // Another failure of the copy ends the run; the file stays as it was.
  y7::test::WriteFile(P("f.y7"), before);
  RunResult r = Calc({"f.y7", "atan"}, "fallocate:1:err=5");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "y7calc: cannot create or replace image file: Input/output error, f.y7\n");
  EXPECT_TRUE(ReadFile(P("f.y7")) == before);
  EXPECT_EQ(Names(), std::vector<std::string>{"f.y7"});
  // So does a file that another program shortens while it is copied: the
  // copy ends early, which is no whole copy.
  r = Calc({"f.y7", "atan"}, "copy_file_range:1:cut=" + std::to_string(before.size() / 2));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "y7calc: cannot create or replace image file: Input/output error, f.y7\n");
  EXPECT_EQ(ReadFile(P("f.y7")).size(), before.size() / 2);
  EXPECT_EQ(Names(), std::vector<std::string>{"f.y7"});
}

// On a disk that is really full (a small file system of its own, filled),
// a file that could be replaced is rewritten in place instead: no copy of
// it fits beside it, so the new image is made in $TMPDIR, and its former
// bytes are kept there, the copy named. Killed as the new contents are
// flushed, the file is whole and the named copy holds its former bytes;
// the whole run leaves nothing. With room beside a hard-linked file, the
// copy is the next numbered one beside it, and $TMPDIR holds nothing.
TEST_F(CalcInterrupted, OnAReallyFullDiskTheFormerBytesAreKeptInTmpdirAndNamed) {
  const y7::test::SmallFileSystem disk("ext4", 8);
  if (disk.path().empty()) GTEST_SKIP() << disk.why();
  const std::string before = MakeFile("f.y7");
  ASSERT_EQ(Tool({"f.y7", "atan"}).status, 0);
  const std::string after = ReadFile(P("f.y7"));
  const fs::path tmp = dir_.path() / "tmp", file = disk.path() / "f.y7";
  fs::create_directory(tmp);
  // The names in d; after a kill, but for the work file it leaves.
  auto files = [](const fs::path &d, bool killed = false) {
    std::vector<std::string> v;
    for (const auto &e : fs::directory_iterator(d))
      if (!killed || !e.path().filename().string().starts_with(".y7tmp-")) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  };
  // The run, counted; with a kill at the last flush where given its count.
  auto run = [&](long kill_at) {
    RunOptions opt;
    opt.cwd = disk.path();
    y7::test::Interpose(opt, {{"TMPDIR", tmp.string()}, {"Y7_INTERPOSE_COUNT", P("counts").string()}});
    if (kill_at) opt.env["Y7_INTERPOSE"] = "fsync:" + std::to_string(kill_at) + ":sig=9";
    return y7::test::Run(y7::test::Program("y7calc"), {"f.y7", "atan"}, opt);
  };
  y7::test::WriteFile(file, before);
  disk.Fill(0);
  long flushes = 0;
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed as the new contents are flushed" : "whole");
    y7::test::WriteFile(file, before);
    const RunResult r = run(killed ? flushes : 0);
    if (!killed) flushes = Count("fsync");
    EXPECT_EQ(r.status, killed ? 128 + SIGKILL : 0) << r.err;
    const std::string prefix = tmp.string() + "/f.y7.former-";
    const std::string lead = "y7calc: no room for a copy of f.y7 beside it: the file is rewritten in place\n"
                             "y7calc: f.y7 is rewritten in place; until that is done, its former contents are kept in " +
                             prefix;
    ASSERT_TRUE(r.err.starts_with(lead) && r.err.ends_with("\n")) << r.err;
    const fs::path copy = prefix + r.err.substr(lead.size(), r.err.size() - lead.size() - 1);
    EXPECT_TRUE(ReadFile(file) == after) << "the file is not the new one";
    EXPECT_EQ(files(disk.path(), killed), (std::vector<std::string>{"f.y7", "fill", "lost+found"}));
    if (killed) {
      EXPECT_EQ(files(tmp, true), std::vector<std::string>{copy.filename().string()});
      EXPECT_TRUE(ReadFile(copy) == before) << "the named copy does not hold the former bytes";
    } else {
      EXPECT_TRUE(files(tmp).empty());
    }
  }
  // With room beside a hard-linked file.
  for (const auto &e : fs::directory_iterator(tmp)) fs::remove(e.path());
  fs::remove(disk.path() / "fill");
  y7::test::WriteFile(file, before);
  fs::create_hard_link(file, disk.path() / "link.y7");
  ASSERT_EQ(run(0).status, 0);
  y7::test::WriteFile(file, before);
  const RunResult r = run(Count("fsync"));
  EXPECT_EQ(r.status, 128 + SIGKILL) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(files(disk.path(), true), (std::vector<std::string>{"f.y7", "f.y7.~1~", "link.y7", "lost+found"}));
  EXPECT_TRUE(ReadFile(disk.path() / "f.y7.~1~") == before);
  EXPECT_TRUE(files(tmp, true).empty());
}

// A hang-up signal ignored when the program started stays ignored: the run
// goes on to its whole result, in place and into a new file.
TEST_F(CalcInterrupted, IgnoredHangUpStaysIgnored) {
  const std::string before = MakeFile("f.y7");
  ASSERT_EQ(Tool({"n.y7", "=", "f.y7", "*", "3"}).status, 0);
  const std::string made = ReadFile(P("n.y7"));
  fs::remove(P("n.y7"));
  ASSERT_EQ(Tool({"f.y7", "*", "3"}).status, 0);
  const std::string after = ReadFile(P("f.y7"));
  y7::test::WriteFile(P("f.y7"), before);
  const std::string calc = y7::test::Program("y7calc").string();
  for (const std::string at : {"pwrite:1", "rename:1"}) {
    SCOPED_TRACE(at);
    y7::test::WriteFile(P("f.y7"), before);
    fs::remove(P("n.y7"));
    RunResult r = Run("/bin/sh", {"-c", "trap '' HUP; exec " + calc + " f.y7 '*' 3"},
                      at + ":sig=" + std::to_string(SIGHUP));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(P("f.y7")) == after);
    y7::test::WriteFile(P("f.y7"), before);
    r = Run("/bin/sh", {"-c", "trap '' HUP; exec " + calc + " n.y7 = f.y7 '*' 3"},
            at + ":sig=" + std::to_string(SIGHUP));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(P("n.y7")) && ReadFile(P("n.y7")) == made);
    EXPECT_EQ(Names(), (std::vector<std::string>{"f.y7", "n.y7"}));
  }
}

}  // namespace
}  // namespace y7::calc::test

namespace y7::calc::test {
namespace {

// A change in place that is whole when its flush (or its cut to length)
// fails: status 1 and the failure, which says that the change is made and
// is not to be repeated, so that a script that retries the run does not
// make it twice (y7calc f.y7 + 1 would add 2). A file of a page or less,
// which keeps no copy: an image rewritten in place through a hard link, a
// series file rewritten in place, an image's header written in place.
TEST_F(CalcInterrupted, AWholeChangeWhoseFlushFailsIsSaidToBeMade) {
  Save(P("f.y7"), Make<float>({8, 8}, TypeReal32, std::vector<float>(64, 0.5f)));
  fs::create_hard_link(P("f.y7"), P("twin.y7"));
  Save(P("st.y7"), Make<float>({8, 8, 2}, TypeReal32, std::vector<float>(128, 1.5f)));
  ASSERT_EQ(Tool({"a.mrc", "=", "+", "st.y7"}).status, 0);
  y7::test::WriteFile(P("raw.tlt"), "TILT SERIES s\nAXIS TILT AZIMUTH 0\n"
                                    "IMAGE 1 FILE st.y7[0] TILT ANGLE 0 ORIGIN [4 4]\n"
                                    "IMAGE 2 FILE st.y7[1] TILT ANGLE 10 ORIGIN [4 4]\nEND\n");
  y7::test::WriteFile(P("run.param"), "tiltseries {\n  tiltfile: \"raw.tlt\"\n  outbase: \"s\"\n}\n");
  const std::string calc = y7::test::Program("y7calc").string();
  const std::string stamp = y7::test::Program("y7stamp").string();
  const std::string series = y7::test::Program("newseries").string();
  ASSERT_EQ(Run(series, {"run.param"}, "").status, 0);
  fs::create_hard_link(P("s.tlt"), P("twin.tlt"));
  const std::string made = "; its new contents are in place but may not be on the disk; the change is made and is "
                           "not to be repeated\n";
  const struct {
    std::string program;
    std::vector<std::string> args;
    const char *call;  // the last of these calls of a whole run fails with EIO
    const char *file;
    std::string err;
  } cases[] = {
      {calc, {"f.y7", "+", "1"}, "fsync", "f.y7", "y7calc: write failure, f.y7: input/output error" + made},
      {calc, {"f.y7", "+", "1"}, "ftruncate", "f.y7", "y7calc: write failure, f.y7: input/output error" + made},
      {series, {"run.param"}, "fsync", "s.tlt", "newseries: write failure, s.tlt: input/output error" + made},
      {stamp, {"-ccp4", "a.mrc"}, "fsync", "a.mrc", "y7stamp: write failure, a.mrc: input/output error" + made},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.program + " " + testing::PrintToString(c.args) + ", " + c.call);
    const std::string before = ReadFile(P(c.file));
    ASSERT_LE(before.size(), 4096u);
    const std::vector<std::string> names = Names();
    const RunResult whole = Run(c.program, c.args, "", true);
    ASSERT_EQ(whole.status, 0) << whole.err;
    const std::string after = ReadFile(P(c.file));
    const long calls = Count(c.call);
    fs::remove(P("counts"));
    ASSERT_GT(calls, 0);
    y7::test::WriteFile(P(c.file), before);
    const RunResult r = Run(c.program, c.args, std::string(c.call) + ":" + std::to_string(calls) + ":err=5");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(ReadFile(P(c.file)) == after) << "the change is not made";
    EXPECT_EQ(Names(), names) << "a copy or a work file is left";
  }
  EXPECT_TRUE(ReadFile(P("twin.y7")) == ReadFile(P("f.y7")));
  EXPECT_TRUE(ReadFile(P("twin.tlt")) == ReadFile(P("s.tlt")));
}

// An output named by a descriptor of the run that takes no bytes (open for
// reading only) is a write failure of the name as given, said in the order
// of every write failure ("write failure, <name>: <reason>"); the file the
// descriptor is open on stays as it was.
TEST_F(CalcInterrupted, ADescriptorThatTakesNoBytesIsAWriteFailureOfItsName) {
  MakeFile("f.y7");
  MakeFile("ref.y7");
  y7::test::WriteFile(P("raw.tlt"), "TILT SERIES s\nAXIS TILT AZIMUTH 0\n"
                                    "IMAGE 1 FILE f.y7[0] TILT ANGLE 0 ORIGIN [12 10]\n"
                                    "IMAGE 2 FILE f.y7[1] TILT ANGLE 10 ORIGIN [12 10]\nEND\n");
  y7::test::WriteFile(P("run.param"), "tiltseries {\n  tiltfile: \"raw.tlt\"\n  outbase: \"s\"\n}\n"
                                      "map {\n  size: {16, 16, 16}\n  mode: 2\n}\n");
  const std::string ref = ReadFile(P("ref.y7"));
  const struct {
    const char *program;
    std::vector<std::string> args;
  } cases[] = {
      {"y7calc", {"/proc/self/fd/7", "=", "f.y7", "+", "1"}},
      {"backproject", {"run.param", "/proc/self/fd/7"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.program);
    std::vector<std::string> args{"-c", "exec \"$0\" \"$@\" 7<ref.y7", y7::test::Program(c.program).string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunOptions opt;
    opt.cwd = dir_.path();
    const RunResult r = y7::test::Run("/bin/sh", args, opt);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(c.program) + ": write failure, /proc/self/fd/7: bad file descriptor\n");
    EXPECT_TRUE(ReadFile(P("ref.y7")) == ref);
  }
}

// A file a run made and no longer needs that it cannot remove (the disk
// fails, or wants room to free some) once its change is made: the run ends
// with status 0 and its result, and names the file on standard error as
// one that may be removed. The copy of the former bytes and the work file
// of a file rewritten in place, and the two trial files backproject makes
// of its map before the work.
TEST_F(CalcInterrupted, AFileARunCannotRemoveIsNamed) {
  const std::string old = MakeFile("f.y7");
  y7::test::WriteFile(P("raw.tlt"), "TILT SERIES s\nAXIS TILT AZIMUTH 0\n"
                                    "IMAGE 1 FILE f.y7[0] TILT ANGLE 0 ORIGIN [12 10]\n"
                                    "IMAGE 2 FILE f.y7[1] TILT ANGLE 10 ORIGIN [12 10]\nEND\n");
  y7::test::WriteFile(P("run.param"), "tiltseries {\n  tiltfile: \"raw.tlt\"\n  outbase: \"s\"\n}\n"
                                      "map {\n  size: {16, 16, 16}\n  mode: 2\n}\n");
  const std::string calc = y7::test::Program("y7calc").string(), bck = y7::test::Program("backproject").string();
  const std::vector<std::string> atan{"f.y7", "atan"}, map{"run.param", "m.y7"};
  // The results of whole runs.
  fs::create_hard_link(P("f.y7"), P("twin.y7"));
  ASSERT_EQ(Run(calc, atan, "").status, 0);
  const std::string after = ReadFile(P("f.y7"));
  y7::test::WriteFile(P("f.y7"), old);
  ASSERT_EQ(Run(bck, map, "").status, 0);
  const std::string made = ReadFile(P("m.y7"));
  fs::remove(P("m.y7"));
  const struct {
    std::string program;
    std::vector<std::string> args;
    const char *rules;
    const char *what;  // what the message says the file is, after its name
    const char *output;
    size_t left_size;  // the size of the file left
  } cases[] = {
      {calc, atan, "unlink:1:err=5", ", the copy of the former contents of f.y7: input/output error", "f.y7", old.size()},
      {calc, atan, "unlink:2:err=28", ", a work file of f.y7: no space left on device", "f.y7", after.size()},
      {bck, map, "unlink:1:err=5", ", a work file of m.y7: input/output error", "m.y7", made.size()},
      {bck, map, "unlink:2:err=28", ", a work file of m.y7: no space left on device", "m.y7", made.size()},
  };
  const std::vector<std::string> names = Names();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.program + " " + testing::PrintToString(c.args) + " " + c.rules);
    const RunResult r = Run(c.program, c.args, c.rules);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(ReadFile(P(c.output)) == (c.output == std::string("f.y7") ? after : made)) << "not the result";
    // One line names the one file left.
    std::vector<std::string> left;
    for (const std::string &n : Names())
      if (!std::binary_search(names.begin(), names.end(), n) && n != c.output) left.push_back(n);
    ASSERT_EQ(left.size(), 1u) << testing::PrintToString(left);
    const std::string program = fs::path(c.program).filename().string();
    EXPECT_EQ(r.err, program + ": cannot remove " + left[0] + c.what + "; it may be removed\n");
    EXPECT_EQ(fs::file_size(P(left[0])), c.left_size);
    fs::remove(P(left[0]));
    fs::remove(P("m.y7"));
    y7::test::WriteFile(P("f.y7"), old);
  }
}

// Under a file-size limit below the output, every writer fails with the
// message and status 1 (not killed by SIGXFSZ), naming the limit in bytes,
// which the user can raise: no new file and no temporary file is left, and
// a file to be replaced or changed stays as it was, also one rewritten in
// place through a hard link. Each way of writing: a new image, a
// replacement, an image changed in place, a file rewritten in place, a
// header written in place, a series file, a map.
TEST_F(CalcInterrupted, FileSizeLimitFailsWithTheMessage) {
  const std::string old = MakeFile("f.y7");  // 5888 bytes, 24 x 20 x 3
  fs::copy_file(P("f.y7"), P("g.y7"));
  fs::copy_file(P("f.y7"), P("h.y7"));
  fs::create_hard_link(P("h.y7"), P("h2.y7"));
  MakeFile("a.mrc");
  // Half of a symmetric 64 x 64 image.
  Save(P("half.y7"), Make<float>({33, 64}, TypeReal32, std::vector<float>(33 * 64, 1), {}, 0x2));
  y7::test::WriteFile(P("raw.tlt"), "TILT SERIES s\nAXIS TILT AZIMUTH 0\n"
                                    "IMAGE 1 FILE f.y7[0] TILT ANGLE 0 ORIGIN [12 10]\n"
                                    "IMAGE 2 FILE f.y7[1] TILT ANGLE 10 ORIGIN [12 10]\nEND\n");
  y7::test::WriteFile(P("run.param"), "tiltseries {\n  tiltfile: \"raw.tlt\"\n  outbase: \"s\"\n}\n"
                                      "map {\n  size: {16, 16, 16}\n  mode: 2\n}\n");
  auto program = [](const char *name) { return y7::test::Program(name).string(); };
  const std::string calc = program("y7calc");
  const std::string image = "cannot create or replace image file: File too large (the file-size limit is 2048 bytes), ";
  struct Case {
    std::string command;
    int blocks;  // the limit, in the shell's blocks of 512 bytes
    std::string message;
  } cases[] = {
      {calc + " n.y7 = f.y7 '*' 2", 4, "y7calc: " + image + "n.y7\n"},
      {calc + " g.y7 = f.y7 '*' 2", 4, "y7calc: " + image + "g.y7\n"},
      {calc + " g.y7 atan", 4, "y7calc: " + image + "g.y7\n"},
      {calc + " h.y7 atan", 4, "y7calc: " + image + "h.y7\n"},
      // A new image shorter than the linked file but beyond the limit: the
      // old length would take it, the limit not.
      {calc + " h.y7 = int f.y7", 4, "y7calc: " + image + "h.y7\n"},
      {program("y7stencil") + " -s 64 64 -md 9 9 h.y7", 4, "y7stencil: " + image + "h.y7\n"},
      {program("y7filter") + " -gauss -r 1 f.y7 n.y7", 4, "y7filter: " + image + "n.y7\n"},
      {program("y7crop") + " -s 24 20 f.y7 h.y7", 4, "y7crop: " + image + "h.y7\n"},
      {program("y7join") + " f.y7 g.y7 n.y7", 4, "y7join: " + image + "n.y7\n"},
      {program("y7mosaic") + " f.y7 g.y7 g.y7", 4, "y7mosaic: " + image + "g.y7\n"},
      {program("y7unfold") + " -ev half.y7 n.y7", 4, "y7unfold: " + image + "n.y7\n"},
      // The header alone (1024 bytes) is written: a limit of 0 refuses it.
      {program("y7stamp") + " -ccp4 a.mrc", 0,
       "y7stamp: write failure, a.mrc: file too large (the file-size limit is 0 bytes)\n"},
      {program("newseries") + " run.param", 0,
       "newseries: write failure, s.tlt: file too large (the file-size limit is 0 bytes)\n"},
      {program("backproject") + " run.param m.y7", 4,
       "backproject: image size too large, a map of 16384 bytes with its header of 128 is beyond the file-size "
       "limit of 2048 bytes, m.y7, map.size, file run.param\n"},
  };
  std::map<std::string, std::string> before;
  for (const std::string &name : Names()) before[name] = ReadFile(P(name));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.command);
    RunOptions opt;
    opt.cwd = dir_.path();
    const RunResult r =
        y7::test::Run("/bin/sh", {"-c", "ulimit -f " + std::to_string(c.blocks) + "; exec " + c.command}, opt);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.signaled);
    EXPECT_EQ(r.err, c.message);
    std::map<std::string, std::string> after;
    for (const std::string &name : Names()) after[name] = ReadFile(P(name));
    EXPECT_TRUE(after == before) << "a file changed, or the run left one";
  }
}

}  // namespace
}  // namespace y7::calc::test

namespace y7::calc::test {
namespace {

// A device as output, also through a symbolic link, is written as it is:
// nothing truncated or reserved, status 0, the device and the link kept.
TEST_F(CalcInterrupted, DeviceOutputIsWrittenAsItIs) {
  MakeFile("f.y7");
  Save(P("t.y7"), Make<float>({8, 4}, TypeReal32, std::vector<float>(32, 1.5f)));
  fs::create_symlink("/dev/null", P("null.y7"));
  const std::string calc = y7::test::Program("y7calc").string();
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {calc, "/dev/null", "=", "f.y7", "*", "2"},
           {calc, "null.y7", "=", "f.y7", "*", "2"},
           {calc, "-fmt", "MRC", "/dev/null", "=", "+", "f.y7"},
           {calc, "-fmt", "tiff", "/dev/null", "=", "byte", "t.y7"},
           {y7::test::Program("y7filter").string(), "-gauss", "-r", "1", "f.y7", "/dev/null"},
       }) {
    SCOPED_TRACE(testing::PrintToString(args));
    RunOptions opt;
    opt.cwd = dir_.path();
    const RunResult r = y7::test::Run(args[0], std::vector<std::string>(args.begin() + 1, args.end()), opt);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(fs::is_symlink(P("null.y7")));
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
  }
}

}  // namespace
}  // namespace y7::calc::test

namespace y7::calc::test {
namespace {

// An output whose name is PATH_MAX - 1 bytes through nested directories
// (so the working directory and the name together pass PATH_MAX): a signal
// removes the new output and the temporary file of a replacement all the
// same.
TEST_F(CalcInterrupted, LongPathIsRemovedAfterSignal) {
  MakeFile("f.y7");
  const std::string level(200, 'd');
  std::vector<int> dirs{open(dir_.path().c_str(), O_PATH | O_DIRECTORY)};
  std::string path;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(mkdirat(dirs.back(), level.c_str(), 0700), 0);
    dirs.push_back(openat(dirs.back(), level.c_str(), O_PATH | O_DIRECTORY));
    ASSERT_GE(dirs.back(), 0);
    path += level + "/";
  }
  const std::string name = std::string(PATH_MAX - 1 - path.size() - 3, 'n') + ".y7";
  path += name;
  ASSERT_EQ(path.size(), static_cast<size_t>(PATH_MAX - 1));
  auto deep = [&] {
    std::vector<std::string> v;
    DIR *d = opendir(("/proc/self/fd/" + std::to_string(dirs.back())).c_str());
    while (const dirent *e = d ? readdir(d) : nullptr)
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) v.push_back(e->d_name);
    if (d) closedir(d);
    return v;
  };
  for (const char *moment : {"pwrite:1", "pwrite:2"}) {
    SCOPED_TRACE(moment);
    // A new output, then a replacement of the complete one.
    RunResult r = Calc({path, "=", "f.y7", "*", "2"}, std::string(moment) + ":sig=15");
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(deep(), std::vector<std::string>{});
    ASSERT_EQ(Calc({path, "=", "f.y7", "*", "2"}, "").status, 0);
    EXPECT_EQ(deep(), std::vector<std::string>{name});
    r = Calc({path, "=", "f.y7", "*", "3"}, std::string(moment) + ":sig=15");
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(deep(), std::vector<std::string>{name});
    ASSERT_EQ(unlinkat(dirs.back(), name.c_str(), 0), 0);
  }
  // The tree goes from the bottom: its whole path is too long to name.
  for (size_t i = dirs.size() - 1; i > 0; --i) {
    close(dirs[i]);
    EXPECT_EQ(unlinkat(dirs[i - 1], level.c_str(), AT_REMOVEDIR), 0);
  }
  close(dirs[0]);
}

// A FIFO as output with a reader: status 0, and the reader gets the bytes
// that the same run writes to a regular file, in every format; also a
// reader that comes a second after the run started, which the output waits
// for.
TEST_F(CalcInterrupted, FifoOutputReachesItsReader) {
  MakeFile("f.y7");
  Save(P("t.y7"), Make<float>({8, 4}, TypeReal32, std::vector<float>(32, 1.5f)));
  ASSERT_EQ(mkfifo(P("pipe").c_str(), 0600), 0);
  const std::string calc = y7::test::Program("y7calc").string();
  const std::string filter = y7::test::Program("y7filter").string();
  // The command with the output's name at index out.
  struct Case {
    std::vector<std::string> args;
    size_t out;
    bool late = false;  // the reader comes after the run started
  } cases[] = {
      {{calc, "o", "=", "f.y7", "*", "2"}, 1},
      {{calc, "-fmt", "MRC", "o", "=", "+", "f.y7"}, 3},
      {{calc, "-fmt", "MRC", "o", "=", "+", "f.y7"}, 3, true},
      {{calc, "-fmt", "tiff", "o", "=", "byte", "t.y7"}, 3},
      {{filter, "-gauss", "-r", "1", "f.y7", "o"}, 5},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    RunOptions opt;
    opt.cwd = dir_.path();
    const std::vector<std::string> rest(c.args.begin() + 1, c.args.end());
    ASSERT_EQ(y7::test::Run(c.args[0], rest, opt).status, 0);
    const std::string want = ReadFile(P("o"));
    fs::remove(P("o"));
    c.args[c.out] = "pipe";
    std::string got;
    RunResult r;
    auto run = [&] { r = y7::test::Run(c.args[0], std::vector<std::string>(c.args.begin() + 1, c.args.end()), opt); };
    if (c.late) {
      std::thread writer(run);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      // Opened without waiting: a run that did not wait for its reader has
      // ended, and the pipe gives nothing.
      const int fd = open(P("pipe").c_str(), O_RDONLY | O_NONBLOCK);
      EXPECT_GE(fd, 0);
      fcntl(fd, F_SETFL, 0);
      char buf[4096];
      for (ssize_t k; fd >= 0 && (k = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(k));
      if (fd >= 0) close(fd);
      writer.join();
    } else {
      std::thread reader([&] {
        std::ifstream in(P("pipe"), std::ios::binary);
        got.assign(std::istreambuf_iterator<char>(in), {});
      });
      run();
      reader.join();
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(got.size(), want.size());
    // Outside the text labels of an MRC header, which hold the time of
    // writing, the bytes are those of the regular file.
    const size_t labels = c.args[1] == "-fmt" && c.args[2] == "MRC" ? 224 : got.size();
    EXPECT_TRUE(got.substr(0, labels) == want.substr(0, labels));
    if (labels < got.size()) {
      EXPECT_TRUE(got.substr(1024) == want.substr(1024));
    }
    EXPECT_TRUE(fs::is_fifo(P("pipe")));
  }
}

}  // namespace
}  // namespace y7::calc::test

namespace y7::calc::test {
namespace {

// Two runs write one new name. Run A is stopped at an exact moment (the
// interposer raises SIGSTOP), run B writes the name and finishes, then A
// goes on. A signal then ends A, which removes only the file it made: B's
// finished output stays. A that goes on to its end gives the name its own
// whole output, as a later run over a file does; no other file is left.
TEST_F(CalcInterrupted, TwoRunsOnOneNewNameEndWithOneWholeOutput) {
  MakeFile("f.y7");
  ASSERT_EQ(Tool({"a.y7", "=", "f.y7", "*", "2"}).status, 0);
  ASSERT_EQ(Tool({"b.y7", "=", "f.y7", "*", "3"}).status, 0);
  const std::string by_a = ReadFile(P("a.y7")), by_b = ReadFile(P("b.y7"));
  fs::remove(P("a.y7"));
  fs::remove(P("b.y7"));
  struct Case {
    const char *stop;  // where A stops
    int sig;           // what ends A then (0: it goes on)
    bool a_wins;
  } cases[] = {
      {"pwrite:1", SIGINT, false},   {"pwrite:2", SIGTERM, false}, {"fsync:1", SIGHUP, false},
      {"renameat2:1", SIGINT, false}, {"pwrite:1", 0, true},       {"renameat2:1", 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.stop) + (c.sig ? std::string(", then ") + strsignal(c.sig) : ", then on"));
    auto a = std::async(std::launch::async, [&] {
      return Calc({"o.y7", "=", "f.y7", "*", "2"}, std::string(c.stop) + ":sig=" + std::to_string(SIGSTOP));
    });
    const pid_t pid = y7::test::ChildProcess("y7calc", 20, true);
    ASSERT_GT(pid, 0) << "run A did not stop";
    const RunResult b = Tool({"o.y7", "=", "f.y7", "*", "3"});
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_TRUE(ReadFile(P("o.y7")) == by_b);
    if (c.sig) kill(pid, c.sig);
    kill(pid, SIGCONT);
    const RunResult r = a.get();
    EXPECT_EQ(r.status, c.sig ? 128 + c.sig : 0) << r.err;
    ASSERT_TRUE(fs::exists(P("o.y7"))) << "run A removed run B's output";
    EXPECT_TRUE(ReadFile(P("o.y7")) == (c.a_wins ? by_a : by_b));
    EXPECT_EQ(Names(), (std::vector<std::string>{"f.y7", "o.y7"}));
    fs::remove(P("o.y7"));
  }
}

// /dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N and a link to one
// stand for a descriptor the program has: an image sent there lands at the
// descriptor's offset, or appended where it appends, between what the
// shell wrote before and after, in every format (MRC and TIFF write their
// headers last), also one of more than a MiB (sent in pieces); the file it
// points at keeps its inode.
TEST_F(CalcInterrupted, ADescriptorNameWritesThroughTheDescriptor) {
  MakeFile("f.y7");
  Save(P("t.y7"), Make<float>({8, 4}, TypeReal32, std::vector<float>(32, 1.5f)));
  std::vector<float> big(640 * 480);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<float>(i % 1009);
  Save(P("big.y7"), Make<float>({640, 480}, TypeReal32, big));
  fs::create_symlink("/dev/stdout", P("out.link"));
  const std::string calc = y7::test::Program("y7calc").string();
  struct Case {
    std::string format;  // "" for the native format
    std::string source;  // what y7calc computes, after "="
    std::string name;    // the output's name
    std::string shell;   // the command, with @ for y7calc and its arguments
  } cases[] = {
      {"", "f.y7 '*' 2", "/dev/stdout", "echo before > log; @ >> log; echo after >> log"},
      {"", "f.y7 '*' 2", "/dev/stdout", "{ echo before; @; echo after; } > log"},
      {"", "f.y7 '*' 2", "/dev/stderr", "echo before > log; @ 2>> log; echo after >> log"},
      {"", "f.y7 '*' 2", "/dev/fd/3", "echo before > log; @ 3>> log; echo after >> log"},
      {"", "f.y7 '*' 2", "/proc/self/fd/1", "{ echo before; @; echo after; } > log"},
      {"", "f.y7 '*' 2", "out.link", "echo before > log; @ >> log; echo after >> log"},
      {"MRC", "+ f.y7", "/dev/stdout", "echo before > log; @ >> log; echo after >> log"},
      {"tiff", "byte t.y7", "/dev/stdout", "{ echo before; @; echo after; } > log"},
      {"", "big.y7 '*' 2", "/dev/fd/3", "echo before > log; @ 3>> log; echo after >> log"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name + ": " + c.shell);
    std::string args = c.format.empty() ? "" : "-fmt " + c.format + " ";
    RunOptions opt;
    opt.cwd = dir_.path();
    ASSERT_EQ(y7::test::Run("/bin/sh", {"-c", "exec " + calc + " " + args + "plain = " + c.source}, opt).status, 0);
    const std::string image = ReadFile(P("plain"));
    fs::remove(P("plain"));
    y7::test::WriteFile(P("log"), "");
    const ino_t inode = Inode("log");
    std::string command = c.shell;
    command.replace(command.find('@'), 1, calc + " " + args + c.name + " = " + c.source);
    const RunResult r = y7::test::Run("/bin/sh", {"-c", command}, opt);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string log = ReadFile(P("log"));
    ASSERT_EQ(log.size(), image.size() + 13) << "the log lost what the shell wrote";
    EXPECT_EQ(log.substr(0, 7), "before\n");
    EXPECT_EQ(log.substr(log.size() - 6), "after\n");
    // Outside the text labels of an MRC header, which hold the time of
    // writing, the bytes are those of a regular file.
    const std::string got = log.substr(7, image.size());
    const size_t labels = c.format == "MRC" ? 224 : image.size();
    EXPECT_TRUE(got.substr(0, labels) == image.substr(0, labels));
    if (labels < image.size()) {
      EXPECT_TRUE(got.substr(1024) == image.substr(1024));
    }
    EXPECT_EQ(Inode("log"), inode);
    EXPECT_EQ(Names(), (std::vector<std::string>{"big.y7", "f.y7", "log", "out.link", "t.y7"}));
  }
}

}  // namespace
}  // namespace y7::calc::test

namespace y7::calc::test {
namespace {

// A signal that comes once the result has its name (just after the rename
// that puts it in place, or the one write that completes a change in place)
// no longer makes the run a failure: status 0, the whole result, nothing
// else left; for y7calc in place and into a new output or over a file, for
// every tool that writes one output, and for y7stamp's header written in
// place.
TEST_F(CalcInterrupted, ASignalOnceTheResultHasItsNameIsNoFailure) {
  const std::string before = MakeFile("f.y7");
  const std::string mrc = MakeFile("m.mrc");
  // Half of a real odd 5 x 2 image, for the symmetry expansion.
  Save(P("h.y7"), Make<float>({3, 2}, TypeReal32, {0, 1, 2, 0, 3, 4}, {0, 0}, 0x07));
  const auto program = [](const char *name) { return y7::test::Program(name).string(); };
  struct Case {
    std::string program;
    std::vector<std::string> args;
    const char *file;          // the result
    const char *call;          // the call that puts it in place
    const std::string *start;  // what the result's file holds before, nullptr: not there
  } cases[] = {
      {program("y7calc"), {"f.y7", "+", "1"}, "f.y7", "rename", &before},
      {program("y7calc"), {"n.y7", "=", "f.y7", "*", "2"}, "n.y7", "renameat2", nullptr},
      {program("y7calc"), {"n.y7", "=", "f.y7", "*", "2"}, "n.y7", "rename", &before},
      {program("y7crop"), {"-s", "8", "8", "f.y7", "n.y7"}, "n.y7", "renameat2", nullptr},
      {program("y7filter"), {"-gauss", "-r", "1", "f.y7", "n.y7"}, "n.y7", "renameat2", nullptr},
      {program("y7mosaic"), {"-col", "2", "f.y7", "f.y7", "n.y7"}, "n.y7", "rename", &before},
      {program("y7join"), {"f.y7", "f.y7", "n.y7"}, "n.y7", "renameat2", nullptr},
      {program("y7stencil"), {"-s", "8", "8", "-md", "3", "3", "n.y7"}, "n.y7", "renameat2", nullptr},
      {program("y7unfold"), {"h.y7", "n.y7"}, "n.y7", "rename", &before},
      {program("y7stamp"), {"-mrc", "m.mrc"}, "m.mrc", "pwrite", &mrc},
  };
  const std::vector<std::string> inputs{"f.y7", "h.y7", "m.mrc"};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.program + " " + testing::PrintToString(c.args));
    const auto setup = [&] {
      y7::test::WriteFile(P("f.y7"), before);
      y7::test::WriteFile(P("m.mrc"), mrc);
      fs::remove(P("n.y7"));
      if (c.start) y7::test::WriteFile(P(c.file), *c.start);
    };
    setup();
    ASSERT_EQ(Run(c.program, c.args, "", true).status, 0);
    // The signal below comes after the one call that puts the result in place.
    EXPECT_EQ(Count(c.call), 1);
    fs::remove(P("counts"));
    const std::string result = ReadFile(P(c.file));
    std::vector<std::string> names = inputs;
    if (std::string(c.file) == "n.y7") names.push_back("n.y7");
    std::sort(names.begin(), names.end());
    for (int sig : kHandled) {
      SCOPED_TRACE(strsignal(sig));
      setup();
      const RunResult r = Run(c.program, c.args, std::string(c.call) + ":1:after=" + std::to_string(sig));
      EXPECT_FALSE(r.signaled);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(ReadFile(P(c.file)) == result);
      EXPECT_EQ(Names(), names);
    }
  }
}

// So does one at the last removal or close the run makes once the result is
// in place: after a hard-linked file is written back (its work file
// removed), after a replacement or a new file took the name.
TEST_F(CalcInterrupted, ASignalAtTheLastCallsOfARunWhoseResultIsInPlaceIsNoFailure) {
  const std::string before = MakeFile("f.y7");
  struct Case {
    std::vector<std::string> args;
    const char *file;  // the result
    bool linked;       // f.y7 has another hard link
    const char *call;  // the last of which is signalled
    int sig;
  } cases[] = {
      {{"f.y7", "+", "1"}, "f.y7", true, "unlink", SIGINT},
      {{"f.y7", "+", "1"}, "f.y7", false, "close", SIGTERM},
      {{"n.y7", "=", "f.y7", "*", "2"}, "n.y7", false, "close", SIGHUP},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + (c.linked ? ", a hard link" : ""));
    auto reset = [&] {
      for (const std::string &n : Names()) fs::remove(P(n));
      y7::test::WriteFile(P("f.y7"), before);
      if (c.linked) fs::create_hard_link(P("f.y7"), P("link.y7"));
    };
    reset();
    ASSERT_EQ(Calc(c.args, "", true).status, 0);
    const long last = Count(c.call);
    ASSERT_GT(last, 0);
    const std::string result = ReadFile(P(c.file));
    const std::vector<std::string> names = Names();
    SCOPED_TRACE(std::string(strsignal(c.sig)) + " at " + c.call + ":" + std::to_string(last));
    reset();
    const RunResult r = Calc(c.args, std::string(c.call) + ":" + std::to_string(last) + ":sig=" + std::to_string(c.sig));
    EXPECT_FALSE(r.signaled);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(ReadFile(P(c.file)) == result);
    std::vector<std::string> now = Names();
    now.erase(std::remove(now.begin(), now.end(), "counts"), now.end());
    std::vector<std::string> want = names;
    want.erase(std::remove(want.begin(), want.end(), "counts"), want.end());
    EXPECT_EQ(now, want);
  }
}

}  // namespace
}  // namespace y7::calc::test
