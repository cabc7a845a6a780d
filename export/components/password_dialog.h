// The table password dialog and the remote login dialog (Qt Widgets).
//
// When the engine opens an encrypted table whose password the session does
// not hold and the session has no OnPassword handler, the session shows
// ShowPasswordDialog: the user adds passwords to (or removes them from) the
// session's table passwords; OK tells the engine to try again, Cancel to
// give up.  The passwords added or removed stay in the session whatever
// the result.  Both dialogs need a QApplication; without one they answer
// false at once.
#pragma once

#include <QDialog>
#include <string>

class QGroupBox;
class QLineEdit;
class QPushButton;

namespace classlib {
class TComponent;
}

namespace korvax::components {

class TKORVAXSession;

class TKORVAXPasswordDialog : public QDialog {
 public:
  // session: the session component the dialog works for; any other object
  // is refused (invalid class typecast) when a button uses it.
  explicit TKORVAXPasswordDialog(classlib::TComponent* session, QWidget* parent = nullptr);

  QGroupBox* GroupBox1;
  QLineEdit* Edit;
  QPushButton* AddButton;
  QPushButton* RemoveButton;
  QPushButton* RemoveAllButton;
  QPushButton* OKButton;
  QPushButton* CancelButton;

  bool Added() const noexcept { return added_; }

  void EditChange();
  void AddButtonClick();
  void RemoveButtonClick();
  void RemoveAllButtonClick();
  void OKButtonClick();

 private:
  TKORVAXSession& Session() const;
  // Runs a button's work; a failure goes to the application's exception
  // handler and the dialog stays open.
  template <typename F>
  void Guarded(F work);

  classlib::TComponent* session_;
  bool added_ = false;
};

// Creates the dialog for the session, shows it modally, frees it, and
// answers true exactly when it closed with OK.
bool ShowPasswordDialog(classlib::TComponent* session);

// The remote login dialog ("Remote Login"): user name and password, true
// for OK.
bool ShowRemoteLoginDialog(std::string& user, std::string& password);

// Makes the sessions use the two dialogs above (components_module does
// this at start).
void InstallComponentDialogs();

}  // namespace korvax::components
