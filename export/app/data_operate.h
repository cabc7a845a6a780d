// The export's small helpers around the target connection (CDataOperate)
// and the operator-facing side of an export run (TExportUi), which the window
// implements with dialogs and the tests with a recorder.
#pragma once

#include <memory>
#include <string>

#include "jet/ado_connection.h"
#include "jet/ado_query.h"

namespace exportapp {

// What an export run shows and asks.  Texts are UTF-8; line breaks are
// "\r\n".
class TExportUi {
 public:
  virtual ~TExportUi() = default;
  // The simple message box.
  virtual void ShowMessage(const std::string& text) = 0;
  // The error dialog with one OK button.
  virtual void ShowError(const std::string& text) = 0;
  // The save dialog; false when cancelled.  file receives the chosen name.
  virtual bool ChooseTargetFile(std::string& file) = 0;
  virtual void SetProgress(int position) = 0;
  // Steps the progress bar by one and processes pending window events.
  virtual void StepProgress() = 0;
};

// The message of any exception as UTF-8: engine and class-library messages
// are process code-page bytes, the Jet layer's are UTF-8 already.
std::string ExceptionText(const std::exception& e);

class CDataOperate {
 public:
  // A new GUID as 36 characters, hex groups of 8-4-4-4-12 joined by "-",
  // upper-case, without braces.
  static std::string NewGuidString();
  // Runs text on connection; an error is shown in ui's error dialog and
  // answers false.
  static bool ExecSQL(jet::AdoConnection& connection, const std::string& text, TExportUi& ui);
  // Opens text on connection; an error is shown and answers null.
  static std::unique_ptr<jet::AdoQuery> OpenQuery(jet::AdoConnection& connection, const std::string& text,
                                                  TExportUi& ui, std::string* error = nullptr);
};

}  // namespace exportapp
