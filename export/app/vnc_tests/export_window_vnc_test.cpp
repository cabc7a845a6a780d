// The export window served through Qt's VNC platform on the screen
// scripts/run serves, used as an operator uses it: the folder browsed, then
// exports one after another with a cancelled save dialog between them.  What
// the screen holds (what a VNC client is sent) must show every dialog as it
// paints itself, each time it is shown, with all of it on the screen.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QGuiApplication>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "components/components_module.h"
#include "components/korvax_session.h"
#include "demo_data.h"
#include "engine/table/operations/engine_start.h"
#include "main_window.h"

// fontconfig keeps its caches, and the VNC platform its screen, until the
// process ends (the application object is never deleted).
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libqvnc.so\n"; }

namespace exportapp {
namespace {

namespace fs = std::filesystem;

std::string U(const QString& s) {
  const QByteArray b = s.toUtf8();
  return std::string(b.constData(), static_cast<std::size_t>(b.size()));
}

QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// The screen size scripts/run gives the VNC platform.
QSize ServedScreenSize() {
  std::ifstream in(std::string(PROJECT_SOURCE_DIR) + "/scripts/run");
  std::stringstream text;
  text << in.rdbuf();
  std::smatch m;
  const std::string script = text.str();
  if (!std::regex_search(script, m, std::regex("vnc:size=([0-9]+)x([0-9]+)"))) return {};
  return {std::stoi(m[1]), std::stoi(m[2])};
}

// A port nothing listens on now.  The VNC server is bound to 127.0.0.1 only,
// as scripts/run binds it (the loopback binding is linked into this program).
int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) == 0)
    port = ntohs(at.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

QApplication& App() {
  static int argc = 1;
  static char name[] = "export_app_vnc_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    const QSize size = ServedScreenSize();
    const std::string port = std::to_string(FreeLoopbackPort());
    setenv("LOOPBACK_BIND_PORT", port.c_str(), 1);
    const std::string platform =
        "vnc:size=" + std::to_string(size.width()) + "x" + std::to_string(size.height()) + ":port=" + port;
    setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
    return new QApplication(argc, argv);
  }();
  return *app;
}

// Whether the screen shows the top-level window w exactly as it paints
// itself now.
bool DrawnOnScreen(QWidget* w) {
  const QRect at = w->geometry();
  const QImage shown = w->screen()->grabWindow(0, at.x(), at.y(), at.width(), at.height()).toImage();
  const QImage own = w->grab().toImage();
  return shown.size() == own.size() &&
         shown.convertToFormat(QImage::Format_RGB32) == own.convertToFormat(QImage::Format_RGB32);
}

// A viewer of the served screen that types: it connects to the VNC server as
// a client and sends key presses, which take the way an operator's typing
// takes (the platform queues them for the focused window).
class VncKeyboard {
 public:
  ~VncKeyboard() {
    for (std::thread& t : typing_) t.join();
    for (int fd : connections_) ::close(fd);
  }
  // Types text and then Return.  The server answers in the thread that runs
  // the event loop, so the client talks to it from a thread of its own.
  void TypeAndReturn(const std::string& text) {
    typing_.emplace_back([this, text] {
      const int fd = Connect();
      if (fd < 0) return;
      for (unsigned char c : text) Key(fd, c);
      Key(fd, 0xff0d);  // Return
      const std::lock_guard<std::mutex> lock(mutex_);
      connections_.push_back(fd);  // closed at the end, after the server has read it all
    });
  }

 private:
  static bool ReadAll(int fd, void* to, std::size_t n) {
    auto* p = static_cast<unsigned char*>(to);
    while (n > 0) {
      const ssize_t got = ::read(fd, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  static bool WriteAll(int fd, const void* from, std::size_t n) {
    return ::write(fd, from, n) == static_cast<ssize_t>(n);
  }
  static int Connect() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(static_cast<std::uint16_t>(std::atoi(std::getenv("LOOPBACK_BIND_PORT"))));
    char version[12];
    unsigned char word[4];
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
              ReadAll(fd, version, sizeof version) && WriteAll(fd, version, sizeof version);
    if (ok && std::string(version, 11) == "RFB 003.003") {
      ok = ReadAll(fd, word, 4);  // the security type the server chose
    } else if (ok) {
      unsigned char count = 0;
      unsigned char types[255];
      const unsigned char none = 1;
      ok = ReadAll(fd, &count, 1) && ReadAll(fd, types, count) && WriteAll(fd, &none, 1) && ReadAll(fd, word, 4);
    }
    const unsigned char shared = 1;
    unsigned char init[24];
    ok = ok && WriteAll(fd, &shared, 1) && ReadAll(fd, init, sizeof init);
    if (ok) {
      std::vector<char> name((init[20] << 24) | (init[21] << 16) | (init[22] << 8) | init[23]);
      ok = ReadAll(fd, name.data(), name.size());
    }
    if (!ok && fd >= 0) ::close(fd);
    return ok ? fd : -1;
  }
  static void Key(int fd, std::uint32_t keysym) {
    for (const unsigned char down : {1, 0}) {
      const unsigned char event[8] = {4, down, 0, 0, static_cast<unsigned char>(keysym >> 24),
                                      static_cast<unsigned char>(keysym >> 16), static_cast<unsigned char>(keysym >> 8),
                                      static_cast<unsigned char>(keysym)};
      WriteAll(fd, event, sizeof event);
    }
  }

  std::vector<std::thread> typing_;
  std::mutex mutex_;
  std::vector<int> connections_;
};

// One showing of a modal dialog as the driver found it.
struct Showing {
  std::string kind;      // "save", "folder" or "message"
  bool drawn = false;    // the screen showed the whole dialog
  std::vector<std::string> offScreen;  // the dialog or buttons of it not wholly on the screen
  std::string text;      // a message box's text
  std::string folder;    // a file dialog's folder and file name field when it came up
  std::string fileName;
};

// Answers the modal dialogs that come up while action runs: each file dialog
// takes the next answer (an empty one cancels it), each message box is
// closed with OK.  A dialog is answered once the screen shows it; one the
// screen does not show within the guard is answered all the same, and
// recorded as not drawn.  With typed, a confirming answer is typed into the
// dialog's name field through the VNC server, followed by Return.
std::vector<Showing> Drive(const std::function<void()>& action, std::deque<std::string> answers, bool typed = false) {
  VncKeyboard keyboard;
  QWidget* typedInto = nullptr;
  constexpr int kGuardMs = 10000;  // against a dialog that never shows
  std::vector<Showing> seen;
  QWidget* current = nullptr;
  QElapsedTimer since;
  QTimer tick;
  tick.setInterval(10);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr) return;
    if (dialog != current) {
      current = dialog;
      since.start();
      Showing s;
      if (auto* files = qobject_cast<QFileDialog*>(dialog)) {
        s.kind = files->acceptMode() == QFileDialog::AcceptSave ? "save" : "folder";
        s.folder = U(files->directory().absolutePath());
        if (auto* edit = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) s.fileName = U(edit->text());
      } else {
        s.kind = qobject_cast<QMessageBox*>(dialog) != nullptr ? "message" : "other";
      }
      seen.push_back(s);
      return;
    }
    Showing& s = seen.back();
    if (dialog == typedInto) return;  // the typed Return answers it
    if (!DrawnOnScreen(dialog) && since.elapsed() < kGuardMs) return;
    s.drawn = DrawnOnScreen(dialog);
    const QRect screen = dialog->screen()->geometry();
    if (!screen.contains(dialog->geometry())) s.offScreen.push_back("the dialog");
    for (QAbstractButton* b : dialog->findChildren<QAbstractButton*>()) {
      if (!b->isVisibleTo(dialog)) continue;
      if (!screen.contains(QRect(b->mapToGlobal(QPoint(0, 0)), b->size())))
        s.offScreen.push_back(U(b->text().isEmpty() ? b->objectName() : b->text()));
    }
    if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
      s.text = U(box->text());
      box->button(QMessageBox::Ok)->click();
    } else if (auto* files = qobject_cast<QFileDialog*>(dialog)) {
      const std::string answer = answers.empty() ? std::string() : answers.front();
      if (!answers.empty()) answers.pop_front();
      if (answer.empty()) {
        files->reject();
      } else if (typed) {
        typedInto = files;
        QObject::connect(files, &QDialog::finished, files, [&] { current = typedInto = nullptr; });
        keyboard.TypeAndReturn(answer);
        return;
      } else {
        files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(Q(answer));
        static_cast<QDialog*>(files)->accept();
      }
    } else {
      dialog->reject();
    }
    current = nullptr;
  });
  tick.start();
  action();
  tick.stop();
  return seen;
}

class ExportWindowVncTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    App();
    korvax::InitializeTableEngine();
    korvax::components::InitializeDatasetComponents();
    korvax::components::SetPasswordDialog(nullptr);
    base_ = fs::temp_directory_path() / ("export_window_vnc_" + std::to_string(::getpid()));
    fs::remove_all(base_);
    demo::DemoOptions options;
    options.rowsPerSet = 5;
    demo::MakeDemoDataFolder((base_ / "DATA").string(), options);
    fs::create_directories(base_ / "out");
  }
  static void TearDownTestSuite() {
    korvax::components::FinalizeDatasetComponents();
    korvax::FinalizeTableEngine();
    fs::remove_all(base_);
  }
  static fs::path base_;
};
fs::path ExportWindowVncTest::base_;

void ExpectShownWhole(const std::vector<Showing>& seen) {
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE("showing " + std::to_string(i + 1) + " (" + seen[i].kind + ")");
    EXPECT_TRUE(seen[i].drawn) << "the screen does not show the dialog";
    EXPECT_EQ(seen[i].offScreen, std::vector<std::string>{});
  }
}

TEST_F(ExportWindowVncTest, TheScreenFitsTheDialogsAndTheWindowIsCentredOnIt) {
  const QSize size = ServedScreenSize();
  ASSERT_FALSE(size.isEmpty()) << "scripts/run gives the VNC platform no size";
  ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("vnc"));
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  ASSERT_EQ(screen.size(), size);
  Tfrm_Main window;
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_EQ(window.geometry(), QRect((size.width() - 600) / 2, (size.height() - 400) / 2, 600, 400));
  EXPECT_TRUE(QTest::qWaitFor([&] { return DrawnOnScreen(&window); }, 10000));
}

// The folder dialog of "浏览" twice (cancelled, then confirmed), then three
// exports in a row: one confirmed, one cancelled and the retry.  Every
// showing of either dialog is on the screen whole; each save dialog starts
// at the file chosen last (the program's folder and "Tovra2015.pwqdata" at
// first).
TEST_F(ExportWindowVncTest, EveryShowingOfTheDialogsIsDrawnWhole) {
  Tfrm_Main window;
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  const std::string data = (base_ / "DATA").string();
  const std::string first = (base_ / "out" / "first.pwqdata").string();
  const std::string second = (base_ / "out" / "second.pwqdata").string();

  const auto browsed = Drive([&] {
    window.btn_Browse->click();
    window.btn_Browse->click();
  }, {"", data});
  ASSERT_EQ(browsed.size(), 2u);
  for (const Showing& s : browsed) EXPECT_EQ(s.kind, "folder");
  ExpectShownWhole(browsed);
  ASSERT_EQ(U(window.edt_DataPath->text()), data);

  const auto exported = Drive([&] {
    for (int i = 0; i < 3; ++i) window.btn_CreateZipFile->click();
  }, {first, "", second});
  struct Expected {
    const char* kind;
    std::string folder, fileName, text;
  };
  const std::string program = U(QCoreApplication::applicationDirPath());
  const std::string out = (base_ / "out").string();
  const std::vector<Expected> expected = {
      {"save", program, "Tovra2015.pwqdata", ""}, {"message", "", "", kMsgDone},
      {"save", out, "first.pwqdata", ""},  // cancelled
      {"save", out, "first.pwqdata", ""},  {"message", "", "", kMsgDone},
  };
  ASSERT_EQ(exported.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("showing " + std::to_string(i + 1));
    EXPECT_EQ(exported[i].kind, expected[i].kind);
    EXPECT_EQ(exported[i].folder, expected[i].folder);
    EXPECT_EQ(exported[i].fileName, expected[i].fileName);
    EXPECT_EQ(exported[i].text, expected[i].text);
  }
  ExpectShownWhole(exported);
  EXPECT_TRUE(fs::exists(first));
  EXPECT_TRUE(fs::exists(second));
  EXPECT_EQ(window.LastReport().target, second);
}

// The DATA folder typed into the folder dialog of "浏览", then two exports
// in a row with the target typed into the save dialog's name field, as an
// operator does through a VNC viewer: each Return confirms, and each export
// runs to its end while the window's messages run between its sets.
TEST_F(ExportWindowVncTest, TypedPathsAndTargetsConfirmedWithReturn) {
  Tfrm_Main window;
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  const std::string data = (base_ / "DATA").string();
  const fs::path out = base_ / "typed";
  fs::create_directories(out);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string target = (out / ("round" + std::to_string(round) + ".pwqdata")).string();
    window.edt_DataPath->setText(QStringLiteral("C:\\Tovra2015\\Data"));
    const auto browsed = Drive([&] { window.btn_Browse->click(); }, {data}, true);
    ASSERT_EQ(browsed.size(), 1u);
    EXPECT_EQ(browsed[0].kind, "folder");
    ASSERT_EQ(U(window.edt_DataPath->text()), data);
    const auto exported = Drive([&] { window.btn_CreateZipFile->click(); }, {target}, true);
    ASSERT_EQ(exported.size(), 2u);
    EXPECT_EQ(exported[0].kind, "save");
    EXPECT_EQ(exported[1].text, kMsgDone);
    EXPECT_EQ(window.LastReport().target, target);
    EXPECT_TRUE(fs::exists(target));
  }
}

}  // namespace
}  // namespace exportapp
