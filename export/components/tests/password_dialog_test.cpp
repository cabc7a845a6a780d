// The table password dialog on Qt's offscreen platform: what the buttons do
// to the session's passwords and what the request answers.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <functional>

#include "classlib/dataset.h"
#include "components/password_dialog.h"
#include "components_test_support.h"
#include "engine/table/session/data_session.h"

// fontconfig, loaded by Qt's font database, keeps a cache it never frees;
// the leak checker of the sanitizer build is told so (the hook is unused
// elsewhere).
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace korvax::components {
namespace {

using testing::ComponentsTest;

QApplication& App() {
  static int argc = 1;
  static char name[] = "components_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    return new QApplication(argc, argv);
  }();
  return *app;
}

// Runs work on the dialog once it is shown modally.
void WhenShown(std::function<void(TKORVAXPasswordDialog&)> work) {
  QTimer::singleShot(0, [work] {
    auto* dialog = dynamic_cast<TKORVAXPasswordDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr) {
      WhenShown(work);  // not up yet
      return;
    }
    work(*dialog);
  });
}

// Types text into widget one character at a time, as a keyboard or an input
// method hands it over, one code point to a key (QTest::keyClicks takes
// Latin-1 only).
void Type(QWidget* widget, const char* utf8) {
  for (const char32_t c : QString::fromUtf8(utf8).toUcs4())
    QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString::fromUcs4(&c, 1), Qt::NoModifier);
}

// Runs work on the modal dialog once one is shown.
void WhenModal(std::function<void(QDialog&)> work) {
  QTimer::singleShot(0, [work] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr) {
      WhenModal(work);
      return;
    }
    work(*dialog);
  });
}

class PasswordDialogTest : public ComponentsTest {
 protected:
  void SetUp() override {
    App();
    ComponentsTest::SetUp();
    InstallComponentDialogs();
  }
  const std::vector<std::string>& Passwords() { return Default().Handle()->Passwords(); }
};

TEST_F(PasswordDialogTest, FormAndInitialState) {
  TKORVAXPasswordDialog dialog(&Default());
  EXPECT_EQ(dialog.windowTitle().toStdString(), "Enter password");
  EXPECT_EQ(dialog.size(), QSize(273, 132));
  EXPECT_EQ(dialog.GroupBox1->title().toStdString(), "Password");
  EXPECT_EQ(dialog.Edit->echoMode(), QLineEdit::Password);
  EXPECT_EQ(dialog.OKButton->geometry(), QRect(109, 98, 75, 25));
  EXPECT_FALSE(dialog.AddButton->isEnabled());
  EXPECT_FALSE(dialog.RemoveButton->isEnabled());
  EXPECT_TRUE(dialog.RemoveAllButton->isEnabled());
  EXPECT_FALSE(dialog.OKButton->isEnabled());
  EXPECT_TRUE(dialog.OKButton->isDefault());
  QTest::keyClicks(dialog.Edit, "x");
  EXPECT_TRUE(dialog.AddButton->isEnabled());
  EXPECT_TRUE(dialog.RemoveButton->isEnabled());
  EXPECT_TRUE(dialog.OKButton->isEnabled());
}

TEST_F(PasswordDialogTest, TypingAPasswordAndEnterAddsItAndAnswersTryAgain) {
  int shown = 0;
  WhenShown([&](TKORVAXPasswordDialog& d) {
    ++shown;
    QTest::keyClicks(d.Edit, "secret");
    QTest::keyClick(d.Edit, Qt::Key_Return);
  });
  EXPECT_TRUE(Default().RequestPassword());
  EXPECT_EQ(shown, 1);  // asked once
  EXPECT_EQ(Passwords(), (std::vector<std::string>{"secret"}));
}

TEST_F(PasswordDialogTest, AddThenCancelKeepsThePasswordAndAnswersGiveUp) {
  WhenShown([](TKORVAXPasswordDialog& d) {
    QTest::keyClicks(d.Edit, "kept");
    d.AddButton->click();
    EXPECT_TRUE(d.Edit->text().isEmpty());
    EXPECT_TRUE(d.Added());
    d.CancelButton->click();
  });
  EXPECT_FALSE(Default().RequestPassword());
  EXPECT_EQ(Passwords(), (std::vector<std::string>{"kept"}));
  // Escape cancels as well.
  WhenShown([](TKORVAXPasswordDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); });
  EXPECT_FALSE(Default().RequestPassword());
}

TEST_F(PasswordDialogTest, OkAfterAddWithAnEmptyEditAddsNothingMore) {
  WhenShown([](TKORVAXPasswordDialog& d) {
    QTest::keyClicks(d.Edit, "first");
    d.AddButton->click();
    EXPECT_TRUE(d.OKButton->isEnabled());  // a password was added
    d.OKButton->click();
  });
  EXPECT_TRUE(Default().RequestPassword());
  EXPECT_EQ(Passwords(), (std::vector<std::string>{"first"}));
}

TEST_F(PasswordDialogTest, RemoveAndRemoveAllThenOkLeaveOnlyTheNewPassword) {
  Default().AddPassword("old1");
  Default().AddPassword("old2");
  WhenShown([](TKORVAXPasswordDialog& d) {
    QTest::keyClicks(d.Edit, "old1");
    d.RemoveButton->click();
    d.RemoveAllButton->click();
    QTest::keyClicks(d.Edit, "new");
    d.OKButton->click();
  });
  EXPECT_TRUE(Default().RequestPassword());
  EXPECT_EQ(Passwords(), (std::vector<std::string>{"new"}));
}

// Typed text reaches the session in the process code page (936): "口令2015"
// as bf da c1 ee 32 30 31 35, by Add, Remove and OK alike.  A character the
// code page lacks is refused through the application's handler and the
// dialog stays open.
TEST_F(PasswordDialogTest, ChinesePasswordsReachTheSessionInTheProcessCodePage) {
  const std::string gbk = "\xBF\xDA\xC1\xEE" "2015";
  WhenShown([](TKORVAXPasswordDialog& d) {
    Type(d.Edit, "口令2015");
    QTest::keyClick(d.Edit, Qt::Key_Return);
  });
  EXPECT_TRUE(Default().RequestPassword());
  EXPECT_EQ(Passwords(), (std::vector<std::string>{gbk}));

  WhenShown([](TKORVAXPasswordDialog& d) {
    Type(d.Edit, "口令2015");
    d.RemoveButton->click();
    Type(d.Edit, "密码");
    d.AddButton->click();
    d.CancelButton->click();
  });
  EXPECT_FALSE(Default().RequestPassword());
  EXPECT_EQ(Passwords(), (std::vector<std::string>{"\xC3\xDC\xC2\xEB"}));

  std::string reported;
  classlib::SetApplicationExceptionHandler(
      [&](classlib::TComponent*, const std::exception& e) { reported = e.what(); });
  bool stayed = false;
  WhenShown([&](TKORVAXPasswordDialog& d) {
    Type(d.Edit, "口令\xF0\x9F\x98\x80");  // U+1F600, which 936 does not have
    d.OKButton->click();
    stayed = d.isVisible();
    d.CancelButton->click();
  });
  EXPECT_FALSE(Default().RequestPassword());
  classlib::SetApplicationExceptionHandler(nullptr);
  EXPECT_TRUE(stayed);
  EXPECT_EQ(reported, "The text holds a character that code page 936 cannot hold");
  EXPECT_EQ(Passwords(), (std::vector<std::string>{"\xC3\xDC\xC2\xEB"}));
}

// The remote login dialog shows the engine's user name and password (code
// page 936) as the characters they are and gives back what was typed in that
// code page; a character the code page lacks keeps it open.
TEST_F(PasswordDialogTest, TheRemoteLoginDialogConvertsBothWays) {
  auto runDialog = [](std::function<void(QDialog&, QList<QLineEdit*>)> work) {
    WhenModal([work](QDialog& d) { work(d, d.findChildren<QLineEdit*>()); });
  };
  std::string user = "\xD3\xC3\xBB\xA7";  // 用户
  std::string password = "old";
  std::vector<std::string> seen;
  runDialog([&](QDialog& d, QList<QLineEdit*> edits) {
    for (QLineEdit* e : edits) seen.push_back(e->text().toStdString());
    edits[1]->clear();
    Type(edits[1], "口令2015");
    d.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
  });
  ASSERT_TRUE(ShowRemoteLoginDialog(user, password));
  EXPECT_EQ(seen, (std::vector<std::string>{"用户", "old"}));
  EXPECT_EQ(user, "\xD3\xC3\xBB\xA7");
  EXPECT_EQ(password, "\xBF\xDA\xC1\xEE" "2015");

  std::string reported;
  classlib::SetApplicationExceptionHandler(
      [&](classlib::TComponent*, const std::exception& e) { reported = e.what(); });
  bool stayed = false;
  runDialog([&](QDialog& d, QList<QLineEdit*> edits) {
    Type(edits[0], "\xF0\x9F\x98\x80");
    d.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    stayed = d.isVisible();
    d.reject();
  });
  EXPECT_FALSE(ShowRemoteLoginDialog(user, password));
  classlib::SetApplicationExceptionHandler(nullptr);
  EXPECT_TRUE(stayed);
  EXPECT_EQ(reported, "The text holds a character that code page 936 cannot hold");
  EXPECT_EQ(user, "\xD3\xC3\xBB\xA7");
  EXPECT_EQ(password, "\xBF\xDA\xC1\xEE" "2015");
}

TEST_F(PasswordDialogTest, AnObjectThatIsNoSessionIsRefusedAndTheDialogStays) {
  std::string reported;
  classlib::SetApplicationExceptionHandler(
      [&](classlib::TComponent*, const std::exception& e) { reported = e.what(); });
  classlib::TComponent notASession(nullptr);
  TKORVAXPasswordDialog dialog(&notASession);
  dialog.show();
  QTest::keyClicks(dialog.Edit, "x");
  dialog.OKButton->click();
  EXPECT_EQ(reported, "Invalid class typecast");
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), 0);
  classlib::SetApplicationExceptionHandler(nullptr);
}

}  // namespace
}  // namespace korvax::components
