// Tfrm_Main: the export window.  The DATA folder path, a folder browser, the
// create button, the exit button and a status bar with a fixed note and the
// progress bar; the create button runs the export (export_run.h).
#pragma once

#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include "data_operate.h"
#include "export_run.h"

namespace exportapp {

// The save dialog: its settings and the file last chosen.  Every Execute
// shows a dialog of its own.  A Qt dialog closed once gets a new native
// window when it is shown again, and the framebuffer platforms (the VNC one
// among them) only paint a window whose backing store was made with it, so a
// dialog kept and shown again would stay invisible there.
class TSaveDialog {
 public:
  QString InitialDir;  // where the dialog starts while no file was chosen
  QString FileName;    // the name offered; after a confirmed showing, the chosen file
  QString DefaultExt;
  QString Filter;      // one name filter
  // Shows the dialog over parent; true when a file was confirmed (it is in
  // FileName then).  A later showing starts at the file chosen last.
  bool Execute(QWidget* parent);
};

class Tfrm_Main : public QWidget, private TExportUi {
 public:
  explicit Tfrm_Main(QWidget* parent = nullptr);

  QWidget* pnl_Top;
  QLabel* Panel1;
  QLabel* Panel2;
  QWidget* pnl_Client;
  QLabel* Label1;
  QLineEdit* edt_DataPath;
  QPushButton* btn_Browse;
  QPushButton* btn_CreateZipFile;
  QPushButton* btn_Cancel;
  QWidget* fcStatusBar1;
  QLabel* fcStatusBar1_Panel0;
  QProgressBar* ProgressBar1;
  TSaveDialog SaveDialog1;

  // The report of the last export (for the caller that drives the window).
  const TExportReport& LastReport() const { return lastReport_; }

  // "宋体" when installed, otherwise an installed CJK font.
  static QFont SongTi(int pixelHeight, bool bold);

  // The size the legacy form was laid out for.
  static constexpr int kDesignWidth = 600;
  static constexpr int kDesignHeight = 400;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Places the controls for the window's size as the legacy form's aligns
  // and anchors do: the title panels stretch across, the client panel fills
  // the rest with the status bar at its bottom, edt_DataPath is anchored
  // left, top and right, btn_Browse top and right, every other control left
  // and top.  At 600 x 400 this is the legacy geometry itself.
  void LayOut();

  void FormCreate();
  void btn_BrowseClick();
  void btn_CreateZipFileClick();
  void btn_CancelClick();

  void ShowMessage(const std::string& text) override;
  void ShowError(const std::string& text) override;
  bool ChooseTargetFile(std::string& file) override;
  void SetProgress(int position) override;
  void StepProgress() override;

  TExportReport lastReport_;
  bool exporting_ = false;
};

// Installs Qt's own Chinese translation (qtbase_zh_CN.qm in folder, Qt's
// translations folder by default) into the application, so that Qt's
// dialogs and message box buttons read Chinese; the program's own texts are
// Chinese already.  False, with nothing installed, when the file is missing
// or unreadable (Qt's dialogs then stay English).
bool InstallQtChineseTranslation(const QString& folder = QString());

// Whether the platform draws no title bars (the framebuffer platforms, VNC
// and offscreen among them): a dialog's caption is then shown inside it.
bool PlatformDrawsNoTitleBars();

// Texts of the window.
inline constexpr const char* kBrowseCaption = "请选择Halvetta（2015版）软件DATA文件夹路径";
inline constexpr const char* kStatusNote = "注：生成的数据文件格式为*.pwqdata，内含统计表和省部级登记表数据。";

}  // namespace exportapp
