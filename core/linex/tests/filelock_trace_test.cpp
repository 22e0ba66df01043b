// Tests of the lock layer's trace lines on standard error: none without VELTRA_LOG,
// failures only for most values, every call for values beginning with F or f. The level
// is read once per process, so each value runs the helper program afresh.
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/common/tests/safe_assert_child.h"
#include "tools/testing/temp_dir.h"

namespace {

// Each field starts at -1, so a field the helper's output does not name stays -1; the "calls"
// scenario prints only a, b and pid.
struct Facts {
  int a = -1, b = -1, c = -1, d = -1, holder = -1, pid = -1;
};

Facts ParseFacts(const std::string& output) {
  Facts facts;
  // The long format of the "failures" scenario is tried first; sscanf stops at the first literal
  // that does not match.
  std::sscanf(output.c_str(), "a=%d b=%d c=%d d=%d holder=%d pid=%d", &facts.a, &facts.b, &facts.c, &facts.d,
              &facts.holder, &facts.pid);
  // For "calls" output such as "a=3 b=4 pid=7", the first sscanf fills a and b and then fails at "
  // c=", leaving c at -1. That is the sign to parse again with the short format, which also fills
  // pid.
  if (facts.c == -1) std::sscanf(output.c_str(), "a=%d b=%d pid=%d", &facts.a, &facts.b, &facts.pid);
  return facts;
}

// The lines of standard error without their leading time field; each must carry the
// helper's pid and, since it runs single-threaded here, its pid as thread id.
std::vector<std::string> TraceBodies(const std::string& errors, int pid) {
  std::vector<std::string> bodies;
  std::istringstream in(errors);
  std::string line;
  // Group 1 is the pid, group 2 the thread id and group 3 the body. For example, "812:[40:40]
  // DoLockOp:..." yields the body "DoLockOp:...". The leading digits are the time field and are
  // dropped.
  const std::regex prefix(R"(^[0-9]+:\[([0-9]+):([0-9]+)\] (.*)$)");
  while (std::getline(in, line)) {
    std::smatch match;
    // A line in another shape is reported but not kept, so the size of bodies counts only trace
    // lines.
    if (!std::regex_match(line, match, prefix)) {
      ADD_FAILURE() << "not a trace line: " << line;
      continue;
    }
    EXPECT_EQ(match[1].str(), std::to_string(pid)) << line;
    EXPECT_EQ(match[2].str(), std::to_string(pid)) << line;
    bodies.push_back(match[3].str());
  }
  return bodies;
}

class TraceTest : public ::testing::Test {
 protected:
  // An empty optional passes VELTRA_LOG unset, as NothingWithoutTheVariable labels it. The
  // directory is emptied first because the loops below call Run several times on the same fixture,
  // and files from the last run would otherwise remain.
  Testing::ChildOutcome Run(const char* scenario, std::optional<std::string> value) {
    // Each run starts from an empty directory.
    EXPECT_TRUE(Testing::RemoveTree(dir));
    EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);
    Testing::ChildOutcome outcome = Testing::RunHelper(Testing::HelperPath("core/linex/tests", "filelock_trace_probe"),
                                                       {scenario, dir}, {{"VELTRA_LOG", value}});
    // Each scenario returns 0 once its setup held. A 1 means the setup of FirstCallWithoutMemory
    // failed, and a 2 means the arguments were wrong.
    EXPECT_TRUE(outcome.Exited && outcome.ExitCode == 0) << outcome.Errors;
    return outcome;
  }

  // This builds the body of one failure line, such as "LockRegion:Line = 477, Error = <errno>,
  // name = <dir>/f".
  static std::string Failure(const char* function, int line, int error, const std::string& name) {
    return std::string(function) + ":Line = " + std::to_string(line) + ", Error = " + std::to_string(error) +
           ", name = " + name;
  }

  // There is one entry per failing call of the helper's Failures, in call order. Its one
  // successful call, a's write lock, adds no line, so 12 calls give 11 lines. The refusal argument
  // is the errno the system gave for the last lock, because a conflicting F_SETLK64 may fail with
  // either EACCES or EAGAIN.
  std::vector<std::string> ExpectedFailures(int refusal) const {
    const std::string f = dir + "/f", g = dir + "/g", h = dir + "/h", none = "(invalid fd)";
    return {
        Failure("LinuxExRangeLock", 1106, EFAULT, f), Failure("LinuxExRangeLock", 1114, EOPNOTSUPP, f),
        Failure("LinuxExRangeLock", 1122, EINVAL, f), Failure("LinuxExRangeLock", 1130, EINVAL, f),
        Failure("DoLockOp", 1002, EBADF, none),       Failure("UnlockRegion", 541, EINVAL, f),
        Failure("LockRegion", 477, EAGAIN, f),        Failure("ReleaseDescriptor", 978, EBADF, none),
        Failure("LockRegion", 514, EOPNOTSUPP, g),    Failure("LockRegion", 527, EOPNOTSUPP, g),
        Failure("LockRegion", 514, refusal, h),
    };
  }

  Testing::TempDir scratch;
  // This member is declared after scratch, so scratch is built first and its Path() is ready here.
  const std::string dir = scratch.Path();
};

TEST_F(TraceTest, NothingWithoutTheVariable) {
  // Even though the scenario stages 11 failures, neither an unset nor an empty value may write
  // anything to standard error.
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    Testing::ChildOutcome outcome = Run("failures", value);
    EXPECT_EQ(outcome.Errors, "") << (value ? "empty" : "unset");
  }
}

TEST_F(TraceTest, FailuresOnlyForOtherValues) {
  // None of these values begins with F or f.
  for (const char* value : {"1", "yes", "x", "ull"}) {
    Testing::ChildOutcome outcome = Run("failures", std::string(value));
    Facts facts = ParseFacts(outcome.Output);
    std::vector<std::string> bodies = TraceBodies(outcome.Errors, facts.pid);
    // ASSERT rather than EXPECT, because bodies.back() below needs a non-empty list.
    ASSERT_EQ(bodies.size(), 11u) << value << "\n" << outcome.Errors;
    // The system refuses the last lock with EAGAIN or EACCES.
    int refusal = bodies.back().find("Error = " + std::to_string(EACCES)) != std::string::npos ? EACCES : EAGAIN;
    EXPECT_EQ(bodies, ExpectedFailures(refusal)) << value;
  }
}

TEST_F(TraceTest, EveryCallForValuesBeginningWithF) {
  for (const char* value : {"F", "full", "f0"}) {
    Testing::ChildOutcome outcome = Run("calls", std::string(value));
    Facts facts = ParseFacts(outcome.Output);
    const std::string f = dir + "/f";
    auto called = [&](const char* function, int fd) {
      return std::string(function) + ":called with fd = " + std::to_string(fd) + ", name = " + f;
    };
    auto fcntlLine = [](const char* type, int64_t start, int64_t len) {
      return std::string("DumpFlockStruct:calling fcntl for : LockType ") + type + ", whence SEEK_SET, start " +
             std::to_string(start) + ", len " + std::to_string(len);
    };
    // Every lock request traces the entry point, DoLockOp, GetFileObject and then the operation it
    // dispatches to, all with the same fd.
    auto request = [&](int fd, const char* operation) {
      return std::vector<std::string>{called("LinuxExRangeLock", fd), called("DoLockOp", fd),
                                      called("GetFileObject", fd), called(operation, fd)};
    };
    std::vector<std::string> expected;
    auto add = [&](std::vector<std::string> lines) { expected.insert(expected.end(), lines.begin(), lines.end()); };
    const int a = facts.a, b = facts.b;
    add(request(a, "LockRegion"));
    add({called("SysLockOp", a), fcntlLine("F_WRLCK", 0, 0)});
    add(request(a, "UnlockRegion"));
    add({called("DoUnlockRegion", a), called("SysLockOp", a), fcntlLine("F_UNLCK", 0, 0)});
    add(request(a, "LockRegion"));
    add({called("SysLockOp", a), fcntlLine("F_RDLCK", 0, 100)});
    add(request(b, "LockRegion"));
    add({called("SysLockOp", b), fcntlLine("F_RDLCK", 50, 100)});
    add(request(a, "UnlockRegion"));
    // b's read lock on 50..149 stays in force at the system, and the process holds one lock per
    // byte there. So releasing a's 0..99 unlocks only 0..49: start 0, len 50.
    add({called("DoUnlockRegion", a), called("SysLockOp", a), fcntlLine("F_UNLCK", 0, 50)});
    add({called("LinuxExClose", a)});  // parked: b still holds a lock
    // Closing b releases its range, then CloseFds closes the parked a, and only after that is b's
    // descriptor released.
    add({called("LinuxExClose", b), called("UnlockRegion", b), called("DoUnlockRegion", b), called("SysLockOp", b),
         fcntlLine("F_UNLCK", 50, 100), called("CloseFds", a), called("ReleaseDescriptor", b)});
    // The whole sequence is compared, so an extra, missing or reordered line fails the test.
    EXPECT_EQ(TraceBodies(outcome.Errors, facts.pid), expected) << value;
  }
}

TEST_F(TraceTest, FailuresAtTheFullLevel) {
  Testing::ChildOutcome outcome = Run("failures", std::string("f"));
  Facts facts = ParseFacts(outcome.Output);
  std::vector<std::string> bodies = TraceBodies(outcome.Errors, facts.pid);
  const std::string g = dir + "/g";
  auto contains = [&](const std::string& line) {
    return std::find(bodies.begin(), bodies.end(), line) != bodies.end();
  };
  const std::string c = std::to_string(facts.c);
  EXPECT_TRUE(contains("SysLockOp:Lock LOCK_SHARED not supp name='" + g + "', fd=" + c + ", start=0, len=10, wait=0"))
      << outcome.Errors;
  EXPECT_TRUE(contains("SysLockOp:Lock LOCK_EXCLUSIVE not supp name='" + g + "', fd=" + c + ", start=0, len=10, wait=1"));
  // The busy-lock line must name the foreign holder's pid, taken from the helper's output.
  EXPECT_TRUE(contains("DumpFlockStructPid:Lock err, busy lock : LockType F_WRLCK, whence SEEK_SET, start 0, len 10, pid " +
                       std::to_string(facts.holder)));
  // The failure lines appear in the same order among the others.
  std::vector<std::string> failures;
  // The extra lines of the full level are left out here by keeping only the bodies that carry
  // ":Line = ".
  for (const std::string& body : bodies)
    if (body.find(":Line = ") != std::string::npos) failures.push_back(body);
  ASSERT_EQ(failures.size(), 11u);
  int refusal = failures.back().find("Error = " + std::to_string(EACCES)) != std::string::npos ? EACCES : EAGAIN;
  EXPECT_EQ(failures, ExpectedFailures(refusal));
}

// The level is read by the first call that traces, which may come while memory runs out
// (a value of 8 characters or more needs memory to read): whichever call it is, it fails
// with ENOMEM and its failure line, and later calls trace at the level the value gives.
TEST_F(TraceTest, FirstCallWithoutMemoryFailsWithENOMEM) {
  struct Case {
    const char* scenario;
    const char* value;
    std::string failure;
  };
  // Both values are 8 characters or more ("only failures" has 13, "Full trace" has 10), so reading
  // either needs memory. Only the third case begins with F.
  const Case cases[] = {
      {"lock-without-memory", "only failures", Failure("LinuxExRangeLock", 1147, ENOMEM, dir + "/f")},
      {"close-without-memory", "only failures", Failure("LinuxExClose", 1093, ENOMEM, dir + "/f")},
      {"lock-without-memory", "Full trace", Failure("LinuxExRangeLock", 1147, ENOMEM, dir + "/f")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scenario) + " with " + c.value);
    Testing::ChildOutcome outcome = Run(c.scenario, std::string(c.value));
    int result = 0, error = 0, pid = -1;
    ASSERT_EQ(std::sscanf(outcome.Output.c_str(), "result=%d errno=%d pid=%d", &result, &error, &pid), 3)
        << outcome.Output;
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, ENOMEM);
    const std::vector<std::string> bodies = TraceBodies(outcome.Errors, pid);
    std::vector<std::string> failures;
    for (const std::string& body : bodies)
      if (body.find(":Line = ") != std::string::npos) failures.push_back(body);
    // The second failure comes from the helper's later LinuxExClose(999). It shows that the level
    // was read after the failed first call.
    EXPECT_EQ(failures, (std::vector<std::string>{c.failure, Failure("ReleaseDescriptor", 978, EBADF, "(invalid fd)")}));
    // This looks only at an uppercase F, which is all these cases use.
    const bool everyCall = c.value[0] == 'F';
    // At the every-call level, trace lines other than failures must appear. At the failures level,
    // none may.
    EXPECT_EQ(bodies.size() > failures.size(), everyCall) << outcome.Errors;
  }
}

}  // namespace
