// "log.txt" that is not a plain file: a named pipe (with no reader, with a
// reader that never reads, with its buffer full), a device or a socket.  Both
// programs refuse it at once, without waiting and without writing into it;
// one put in place of the log while the service runs costs only log lines,
// never a control or a state change, and the loss is said once where a user
// can read it.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "installation.h"
#include "platform/process.h"
#include "platform/scm.h"

using testing::HasSubstr;
using namespace testing_support;

namespace {

const char* kLostNotice =
    "log lines cannot be written to log.txt and are lost: The file is not a plain file (a link, a "
    "pipe or a device, for instance); nothing is written to it.\r\n";

// What stands in place of log.txt, and what was put into it before.
class NotAPlainFile {
 public:
  enum class Kind { PipeWithoutReader, PipeWithIdleReader, FullPipe, Device, Socket };

  // Makes the thing at `path`; false when this user cannot (a device needs root).
  bool make(Kind kind, const std::string& path) {
    switch (kind) {
      case Kind::PipeWithoutReader:
      case Kind::PipeWithIdleReader:
      case Kind::FullPipe:
        if (mkfifo(path.c_str(), 0640) != 0) return false;
        if (kind == Kind::PipeWithoutReader) return true;
        reader_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (reader_ < 0) return false;
        if (kind == Kind::FullPipe) {
          int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (writer < 0) return false;
          char block[4096] = {};
          ssize_t n;
          while ((n = write(writer, block, sizeof block)) > 0) filled_ += static_cast<size_t>(n);
          while ((n = write(writer, block, 1)) > 0) filled_ += static_cast<size_t>(n);
          close(writer);
        }
        return true;
      case Kind::Device:
        // The null device's numbers: every line written to it would vanish.
        return mknod(path.c_str(), S_IFCHR | 0640, makedev(1, 3)) == 0;
      case Kind::Socket: {
        socket_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (socket_ < 0 || path.size() >= sizeof addr.sun_path) return false;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        return bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
               listen(socket_, 4) == 0;
      }
    }
    return false;
  }

  // The bytes the pipe holds beyond what was put in before: none may come
  // from the programs.
  size_t bytes_added() {
    if (reader_ < 0) return 0;
    size_t held = 0;
    char buf[4096];
    ssize_t n;
    while ((n = read(reader_, buf, sizeof buf)) > 0) held += static_cast<size_t>(n);
    return held - std::min(held, filled_);
  }

  ~NotAPlainFile() {
    for (int fd : {reader_, socket_}) {
      if (fd >= 0) close(fd);
    }
  }

 private:
  int reader_ = -1;
  int socket_ = -1;
  size_t filled_ = 0;
};

using Kind = NotAPlainFile::Kind;

struct KindCase {
  const char* label;
  Kind kind;
};
const KindCase kKinds[] = {
    {"a named pipe without a reader", Kind::PipeWithoutReader},
    {"a named pipe with a reader that never reads", Kind::PipeWithIdleReader},
    {"a named pipe whose buffer is full", Kind::FullPipe},
    {"a character device", Kind::Device},
    {"a socket", Kind::Socket},
};

bool nothing_left() { return win::living_descendants(getpid()).empty(); }

// An installation with a working configuration and `service` as its service
// program.
void set_up(Installation& inst, const std::string& service) {
  inst.install_programs(CONTROLLER_PROGRAM, service);
  inst.write_config(inst.settings());
}

TEST(LogNotAPlainFile, BothProgramsRefuseItAtOnceAndWriteNothingIntoIt) {
  for (const KindCase& c : kKinds) {
    SCOPED_TRACE(c.label);
    Installation inst;
    set_up(inst, SERVICE_PROGRAM);
    NotAPlainFile log;
    if (!log.make(c.kind, inst.logs() + "/log.txt")) {
      ASSERT_EQ(c.kind, Kind::Device) << std::strerror(errno);
      continue;  // only root makes devices
    }
    for (const char* option : {"-install", "-start", "-stop", "-uninstall"}) {
      RunResult r = inst.controller({option}, 20000);
      EXPECT_FALSE(r.timed_out) << option;
      EXPECT_EQ(r.exit_code, 255) << option;
      EXPECT_EQ(r.err, "open log error,please check log " + kLogNotPlainLine) << option;
      EXPECT_EQ(r.out, "") << option;
    }
    EXPECT_EQ(inst.service_state(), 0u) << "nothing was installed";
    RunResult r = inst.service_process(20000);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err, "open log error,please check log" + kLogNotPlainLine);
    EXPECT_EQ(log.bytes_added(), 0u);
  }
}

// The log is replaced while the service runs.  The controller refuses it as
// above, without waiting; the service still takes its controls (a stop
// included), ends its server and itself, and says once, in its record
// folder, that lines are lost.  With a plain log again, all works as before.
TEST(LogNotAPlainFile, PutInPlaceWhileTheServiceRunsCostsOnlyLogLines) {
  for (const KindCase& c : kKinds) {
    SCOPED_TRACE(c.label);
    Installation inst;
    set_up(inst, FAST_SERVICE_PROGRAM);
    ASSERT_EQ(inst.controller({"-install"}).exit_code, 0);
    ASSERT_EQ(inst.controller({"-start"}).err, "service is starting...\nservice started successfully");
    ASSERT_TRUE(wait_until([&] { return file_exists(inst.markers() + "/state-success"); }));

    NotAPlainFile log;
    const std::string log_file = inst.logs() + "/log.txt";
    const std::string replacement = inst.logs() + "/replacement";
    if (!log.make(c.kind, replacement)) {
      ASSERT_EQ(c.kind, Kind::Device) << std::strerror(errno);
      EXPECT_EQ(inst.controller({"-stop"}).exit_code, 0);
      continue;
    }
    ASSERT_EQ(rename(replacement.c_str(), log_file.c_str()), 0);

    RunResult r = inst.controller({"-stop"}, 20000);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err, "open log error,please check log " + kLogNotPlainLine);
    EXPECT_EQ(inst.service_state(), win::SERVICE_RUNNING);

    // Another client of the service manager: pause, continue and stop are
    // each handled although no control gets a log.
    win::set_service_database_folder(inst.db());
    win::SC_HANDLE m = win::OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_CONNECT);
    win::SC_HANDLE s = win::OpenServiceA(m, "velmora", win::SERVICE_ALL_ACCESS);
    ASSERT_NE(s, nullptr);
    win::SERVICE_STATUS st{};
    EXPECT_TRUE(win::ControlService(s, win::SERVICE_CONTROL_PAUSE, &st));
    EXPECT_EQ(st.dwCurrentState, win::SERVICE_PAUSED);
    EXPECT_TRUE(win::ControlService(s, win::SERVICE_CONTROL_CONTINUE, &st));
    EXPECT_EQ(st.dwCurrentState, win::SERVICE_RUNNING);
    EXPECT_TRUE(win::ControlService(s, win::SERVICE_CONTROL_STOP, &st));
    win::CloseServiceHandle(s);
    win::CloseServiceHandle(m);
    EXPECT_TRUE(wait_until([&] { return inst.service_state() == win::SERVICE_STOPPED; }, 20000));
    EXPECT_TRUE(wait_until(nothing_left, 20000))
        << testing::PrintToString(win::living_descendants(getpid()));
    EXPECT_THAT(inst.server_log(), HasSubstr("stopped"));
    EXPECT_EQ(log.bytes_added(), 0u);
    const std::string notices = read_file(inst.db() + "/services/velmora/stderr");
    EXPECT_EQ(occurrences(notices, kLostNotice), 1u) << notices;

    // A plain log again.
    ASSERT_EQ(unlink(log_file.c_str()), 0);
    EXPECT_EQ(inst.controller({"-start"}).err, "service is starting...\nservice started successfully");
    EXPECT_EQ(inst.controller({"-stop"}).err, "service stop successfully");
    EXPECT_TRUE(wait_until(nothing_left, 20000));
    EXPECT_THAT(inst.log_messages(),
                testing::ElementsAre("service is starting...", "service started successfully",
                                     "service  stop successfully"));
    EXPECT_EQ(read_file(inst.db() + "/services/velmora/stderr"), "") << "replaced at each start";
  }
}

}  // namespace
