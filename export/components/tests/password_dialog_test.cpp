// The table password dialog on Qt's offscreen platform: what the buttons do
// to the session's passwords and what the request answers.
#include <gtest/gtest.h>

#include <QApplication>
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
