// A full file system under the service database and the log: the failure
// comes with the system's text, and lost log lines are said to be lost, once.
// The file system is a small tmpfs in a mount namespace of this test's own, so
// only root runs it.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "installation.h"
#include "platform/process.h"
#include "platform/scm.h"

using testing::HasSubstr;
using namespace testing_support;

namespace {

// Writes into `folder` until no byte more fits.
void fill(const std::string& folder) {
  int fd = open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  char block[4096] = {};
  while (write(fd, block, sizeof block) > 0) {
  }
  while (write(fd, block, 1) > 0) {
  }
  close(fd);
}

// Mounts made from here on are this test process's own.
bool private_mounts() {
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// A file system of 64 KiB on `folder`.
bool mount_small(const std::string& folder) {
  return mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0;
}

TEST(FullDisk, WriteFailuresNameTheFullDiskAndLostLinesAreReportedOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can mount a small file system";
  ASSERT_TRUE(private_mounts());
  Installation inst;
  inst.install_programs(CONTROLLER_PROGRAM, SERVICE_PROGRAM);
  // Two small file systems: one for the service database, one for the log.
  ASSERT_EQ(mkdir(inst.db().c_str(), 0700), 0);
  for (const std::string& folder : {inst.db(), inst.logs()}) {
    ASSERT_TRUE(mount_small(folder)) << folder;
  }
  inst.write_config(inst.settings());

  // The database's layout and the log file are made before the disk fills
  // up; then neither the record nor a log line fits.
  RunResult r = inst.controller({"-stop"});
  ASSERT_THAT(r.out, HasSubstr("OpenService failed"));
  // An empty log holds no page that a line could still go into.
  ASSERT_EQ(truncate((inst.logs() + "/log.txt").c_str(), 0), 0);
  for (const std::string& folder : {inst.db(), inst.logs()}) fill(folder);
  r = inst.controller({"-install"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.out, testing::StartsWith("CreateService failed: There is not enough space on the "
                                         "disk.\r\n\n"));
  EXPECT_EQ(r.err, "log lines cannot be written to log.txt and are lost: There is not enough "
                   "space on the disk.\r\n");
  // The service process says so the same way, once however many lines it loses.
  r = inst.service_process();
  EXPECT_EQ(occurrences(r.err, "log lines cannot be written to log.txt and are lost: There is "
                               "not enough space on the disk.\r\n"),
            1u)
      << r.err;
  for (const std::string& folder : {inst.db(), inst.logs()}) {
    EXPECT_EQ(umount2(folder.c_str(), MNT_DETACH), 0) << folder;
  }
}

// On the folder backend the service process's standard error stream is a
// file of its service record, so its notice of lost log lines reaches the
// user who looks there.
TEST(FullDisk, FolderBackendServiceSaysLostLinesInItsRecordFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can mount a small file system";
  ASSERT_TRUE(private_mounts());
  Installation inst;
  inst.install_programs(CONTROLLER_PROGRAM, FAST_SERVICE_PROGRAM);
  ASSERT_TRUE(mount_small(inst.logs()));
  inst.write_config(inst.settings());
  ASSERT_EQ(inst.controller({"-install"}).exit_code, 0);
  ASSERT_EQ(inst.controller({"-start"}).err, "service is starting...\nservice started successfully");
  const std::string notices = inst.db() + "/services/velmora/stderr";
  EXPECT_EQ(read_file(notices), "");

  // The log fills up while the service runs; its next lines are lost.
  ASSERT_EQ(truncate((inst.logs() + "/log.txt").c_str(), 0), 0);
  fill(inst.logs());
  const std::string lost =
      "log lines cannot be written to log.txt and are lost: There is not enough space on the "
      "disk.\r\n";
  win::set_service_database_folder(inst.db());
  win::SC_HANDLE m = win::OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_CONNECT);
  win::SC_HANDLE s = win::OpenServiceA(m, "velmora", win::SERVICE_ALL_ACCESS);
  ASSERT_NE(s, nullptr);
  for (win::DWORD control : {win::SERVICE_CONTROL_PAUSE, win::SERVICE_CONTROL_CONTINUE}) {
    EXPECT_TRUE(win::ControlService(s, control, nullptr)) << control;
  }
  win::CloseServiceHandle(s);
  win::CloseServiceHandle(m);
  RunResult r = inst.controller({"-stop"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.err, HasSubstr("service stop successfully"));
  EXPECT_TRUE(wait_until([&] { return win::living_descendants(getpid()).empty(); }, 20000));
  EXPECT_EQ(inst.service_state(), win::SERVICE_STOPPED);
  EXPECT_EQ(occurrences(read_file(notices), lost), 1u) << read_file(notices);
  EXPECT_EQ(umount2(inst.logs().c_str(), MNT_DETACH), 0);
}

}  // namespace
