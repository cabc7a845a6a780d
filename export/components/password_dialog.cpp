/*
 * Puts up two modal dialogs, one that changes a session's table passwords and one that asks for a
 * user name and password. Text crosses between Qt's Unicode and the engine's code page bytes in
 * EngineText and ShownText, so the rest of the code never converts by itself. In the password
 * dialog each click acts on the session at once, and the typed text and added_ decide which
 * buttons are enabled. Button work runs inside an exception barrier, and a failure leaves the
 * dialog open with its text. InstallComponentDialogs has to run before sessions can call either
 * dialog.
 */
#include "components/password_dialog.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <memory>
#include <string_view>

#include "classlib/dataset.h"
#include "classlib/db_errors.h"
#include "components/korvax_session.h"
#include "platform/codepage.h"

namespace korvax::components {
namespace {

QString Text(const char* s) { return QString::fromUtf8(s); }

// The engine keeps every text (the table passwords, the remote login) in the
// process code page.  A text with a character the code page lacks could only
// stand for another text, so it is refused.
std::string EngineText(const QString& text) {
  // The view below points into this array, so it must stay a named local until the conversion is
  // done.
  const QByteArray utf8 = text.toUtf8();
  std::string bytes;
  if (!platform::TryUtf8ToCodePage(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())),
                                   platform::ProcessCodePage(), bytes))
    throw classlib::EDatabaseError(platform::Utf8ToAnsi(
        "The text holds a character that code page " + std::to_string(platform::ProcessCodePage()) +
        " cannot hold"));
  return bytes;
}

std::string EditText(const QLineEdit* edit) { return EngineText(edit->text()); }

QString ShownText(const std::string& engineText) {
  const std::string utf8 = platform::AnsiToUtf8(engineText);
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

// Uses the area free of taskbars. For a free area of 1920x1040 at the origin the centre is (959,
// 519), so a 273x132 window goes to (823, 453). Without a screen the window stays where it is.
void CentreOnScreen(QWidget& w) {
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    w.move(area.center() - QPoint(w.width() / 2, w.height() / 2));
  }
}

// Adapts the session reference that the hook passes to the component pointer that the dialog
// takes.
bool SessionPasswordDialog(TKORVAXSession& session) { return ShowPasswordDialog(&session); }

}  // namespace

TKORVAXPasswordDialog::TKORVAXPasswordDialog(classlib::TComponent* session, QWidget* parent)
    : QDialog(parent), session_(session) {
  setWindowTitle(Text("Enter password"));
  // The children have fixed coordinates and no layout, so the window must not resize: the group
  // box takes 8 + 257 of the 273 pixels, leaving a margin of 8.
  setFixedSize(273, 132);
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint);

  GroupBox1 = new QGroupBox(Text("Password"), this);
  GroupBox1->setGeometry(8, 8, 257, 81);
  Edit = new QLineEdit(GroupBox1);
  Edit->setGeometry(16, 18, 225, 21);
  Edit->setEchoMode(QLineEdit::Password);
  Edit->setStyleSheet(Text("lineedit-password-character: 42"));  // "*"
  AddButton = new QPushButton(Text("&Add"), GroupBox1);
  AddButton->setGeometry(16, 46, 65, 25);
  AddButton->setEnabled(false);
  // Keeps Enter for the default button, OK; an auto-default button would take the key while it has
  // the focus.
  AddButton->setAutoDefault(false);
  RemoveButton = new QPushButton(Text("&Remove"), GroupBox1);
  RemoveButton->setGeometry(88, 46, 65, 25);
  RemoveButton->setEnabled(false);
  RemoveButton->setAutoDefault(false);
  RemoveAllButton = new QPushButton(Text("Re&move all"), GroupBox1);
  RemoveAllButton->setGeometry(160, 46, 81, 25);
  RemoveAllButton->setAutoDefault(false);
  OKButton = new QPushButton(Text("&OK"), this);
  OKButton->setGeometry(109, 98, 75, 25);
  OKButton->setEnabled(false);
  OKButton->setDefault(true);
  CancelButton = new QPushButton(Text("Cancel"), this);
  CancelButton->setGeometry(190, 98, 75, 25);
  CancelButton->setAutoDefault(false);

  setTabOrder(Edit, AddButton);
  setTabOrder(AddButton, RemoveButton);
  setTabOrder(RemoveButton, RemoveAllButton);
  setTabOrder(RemoveAllButton, OKButton);
  setTabOrder(OKButton, CancelButton);

  connect(Edit, &QLineEdit::textChanged, this, [this] { EditChange(); });
  connect(AddButton, &QPushButton::clicked, this, [this] { AddButtonClick(); });
  connect(RemoveButton, &QPushButton::clicked, this, [this] { RemoveButtonClick(); });
  connect(RemoveAllButton, &QPushButton::clicked, this, [this] { RemoveAllButtonClick(); });
  connect(OKButton, &QPushButton::clicked, this, [this] { OKButtonClick(); });
  connect(CancelButton, &QPushButton::clicked, this, [this] { reject(); });
  Edit->setFocus();
  CentreOnScreen(*this);
}

// The type is checked at each use, not in the constructor. A null or foreign component therefore
// throws here, inside Guarded, and the user sees an error instead of a crash.
TKORVAXSession& TKORVAXPasswordDialog::Session() const {
  auto* s = dynamic_cast<TKORVAXSession*>(session_);
  if (s == nullptr) throw classlib::EInvalidCast();
  return *s;
}

template <typename F>
void TKORVAXPasswordDialog::Guarded(F work) {
  try {
    work();
  } catch (...) {
    // Qt must not see exceptions; the application's handler reports them.
    classlib::ApplicationHandleException(nullptr);
  }
}

void TKORVAXPasswordDialog::EditChange() {
  const bool hasText = !Edit->text().isEmpty();
  AddButton->setEnabled(hasText);
  RemoveButton->setEnabled(hasText);
  // After an Add the field is empty, yet OK must stay available to close the dialog with success.
  OKButton->setEnabled(hasText || added_);
}

void TKORVAXPasswordDialog::AddButtonClick() {
  Guarded([this] {
    Session().AddPassword(EditText(Edit));
    // Set before clear(), because clearing fires textChanged and so EditChange, which reads
    // added_. If AddPassword throws, neither this line nor the clear runs, and the typed text
    // remains.
    added_ = true;
    Edit->clear();
    EditChange();
    Edit->setFocus();
  });
}

void TKORVAXPasswordDialog::RemoveButtonClick() {
  Guarded([this] {
    Session().RemovePassword(EditText(Edit));
    // Clearing also disables Add and Remove through textChanged, and OK too unless a password was
    // added earlier.
    Edit->clear();
    Edit->setFocus();
  });
}

void TKORVAXPasswordDialog::RemoveAllButtonClick() {
  Guarded([this] {
    Session().RemoveAllPasswords();
    Edit->setFocus();
  });
}

void TKORVAXPasswordDialog::OKButtonClick() {
  Guarded([this] {
    // Takes text still in the field, so a single password needs no click on Add first. accept() is
    // reached only if this does not throw.
    Session().AddPassword(EditText(Edit));  // an empty text adds nothing
    accept();
  });
}

bool ShowPasswordDialog(classlib::TComponent* session) {
  if (QApplication::instance() == nullptr) return false;
  auto dialog = std::make_unique<TKORVAXPasswordDialog>(session);
  // Cancel, Escape and the window's close button all give false.
  return dialog->exec() == QDialog::Accepted;
}

// Both arguments go in and out in the engine's code page: they fill the fields at first and are
// replaced only on OK.
bool ShowRemoteLoginDialog(std::string& user, std::string& password) {
  if (QApplication::instance() == nullptr) return false;
  QDialog dialog;
  dialog.setWindowTitle(Text("Remote Login"));
  auto* form = new QFormLayout(&dialog);
  auto* userEdit = new QLineEdit(ShownText(user), &dialog);
  auto* passwordEdit = new QLineEdit(ShownText(password), &dialog);
  passwordEdit->setEchoMode(QLineEdit::Password);
  form->addRow(Text("&User Name"), userEdit);
  form->addRow(Text("&Password"), passwordEdit);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  form->addRow(buttons);
  std::string newUser, newPassword;
  // A text the engine cannot take keeps the dialog open, as in the password
  // dialog.
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, [&] {
    try {
      // Both texts are converted into locals before accept(), so if the password is refused after
      // the user name was converted, the caller's strings are still untouched.
      newUser = EditText(userEdit);
      newPassword = EditText(passwordEdit);
      dialog.accept();
    } catch (...) {
      classlib::ApplicationHandleException(nullptr);
    }
  });
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  if (dialog.exec() != QDialog::Accepted) return false;
  user = std::move(newUser);
  password = std::move(newPassword);
  return true;
}

void InstallComponentDialogs() {
  // Only function pointers are registered; no widget exists until a session calls one.
  SetPasswordDialog(&SessionPasswordDialog);
  SetRemoteLoginDialog(&ShowRemoteLoginDialog);
}

}  // namespace korvax::components
