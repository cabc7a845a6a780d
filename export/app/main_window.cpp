#include "main_window.h"

#include <algorithm>
#include <vector>

#include <QApplication>
#include <QCompleter>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QTranslator>
#include <QResizeEvent>
#include <QMessageBox>
#include <QScopedValueRollback>
#include <QScreen>

namespace exportapp {

namespace {

QString Q(const std::string& utf8) {
  QString s = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
  s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return s;
}

QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

QLabel* TitlePanel(QWidget* parent, const char* caption) {
  auto* p = new QLabel(Q(caption), parent);
  p->setAlignment(Qt::AlignCenter);
  p->setFixedHeight(35);
  p->setFont(Tfrm_Main::SongTi(19, true));
  p->setStyleSheet(QStringLiteral("color: black;"));
  return p;
}

// The name field of a file dialog completes what is typed in the field itself
// instead of in a list window below it.  On the framebuffer platforms (the VNC
// one among them) that list, shown again while it is being shown as typing
// goes on, enters the screen's window stack twice and leaves it once; when the
// dialog goes, the screen keeps the destroyed window and its next redraw
// crashes.
void CompleteInline(QFileDialog& dialog) {
  for (QCompleter* completer : dialog.findChildren<QCompleter*>())
    completer->setCompletionMode(QCompleter::InlineCompletion);
}

// The dialog's caption as a line of its own above its contents, for the
// platforms that draw no title bar: the file dialog's grid moves down a row.
void ShowCaptionInside(QFileDialog& dialog) {
  auto* grid = qobject_cast<QGridLayout*>(dialog.layout());
  if (grid == nullptr || !PlatformDrawsNoTitleBars()) return;
  struct Placed {
    QLayoutItem* item;
    int row, column, rows, columns;
  };
  std::vector<Placed> placed;
  for (int i = grid->count() - 1; i >= 0; --i) {
    Placed p{nullptr, 0, 0, 0, 0};
    grid->getItemPosition(i, &p.row, &p.column, &p.rows, &p.columns);
    p.item = grid->takeAt(i);
    placed.push_back(p);
  }
  const int columns = std::max(1, grid->columnCount());
  for (const Placed& p : placed) grid->addItem(p.item, p.row + 1, p.column, p.rows, p.columns);
  auto* caption = new QLabel(dialog.windowTitle(), &dialog);
  caption->setObjectName(QStringLiteral("captionInside"));
  caption->setFont(Tfrm_Main::SongTi(14, true));
  grid->addWidget(caption, 0, 0, 1, columns);
}

}  // namespace

bool PlatformDrawsNoTitleBars() {
  static const QStringList framebuffers{QStringLiteral("offscreen"), QStringLiteral("vnc"),
                                        QStringLiteral("linuxfb"), QStringLiteral("minimal"),
                                        QStringLiteral("eglfs"), QStringLiteral("vkkhrdisplay")};
  return framebuffers.contains(QGuiApplication::platformName());
}

bool InstallQtChineseTranslation(const QString& folder) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return false;
  auto* translator = new QTranslator(app);
  const QString from = folder.isEmpty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath) : folder;
  if (!translator->load(QStringLiteral("qtbase_zh_CN"), from) || !QCoreApplication::installTranslator(translator)) {
    delete translator;
    return false;
  }
  return true;
}

QFont Tfrm_Main::SongTi(int pixelHeight, bool bold) {
  QStringList families{QStringLiteral("宋体"), QStringLiteral("SimSun"), QStringLiteral("NSimSun")};
  const QStringList installed = QFontDatabase::families(QFontDatabase::SimplifiedChinese);
  for (const QString& f : installed)
    if (!families.contains(f)) families << f;
  QFont font;
  font.setFamilies(families);
  font.setPixelSize(pixelHeight);
  font.setBold(bold);
  return font;
}

Tfrm_Main::Tfrm_Main(QWidget* parent) : QWidget(parent) {
  setWindowTitle(QString());
  resize(kDesignWidth, kDesignHeight);
  setWindowFlags(Qt::Window | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setFont(SongTi(14, false));

  pnl_Top = new QWidget(this);
  pnl_Top->setGeometry(0, 0, 600, 20);
  Panel1 = TitlePanel(this, "读取Halvetta（2015版）DATA文件夹，");
  Panel1->setGeometry(0, 20, 600, 35);
  Panel2 = TitlePanel(this, "生成可供新版软件迁移的年报表数据文件");
  Panel2->setGeometry(0, 55, 600, 35);

  pnl_Client = new QWidget(this);
  pnl_Client->setGeometry(0, 90, 600, 310);

  Label1 = new QLabel(Q("Halvetta（2015版）软件DATA文件夹："), pnl_Client);
  Label1->move(26, 29);
  Label1->adjustSize();
  edt_DataPath = new QLineEdit(Q("C:\\Tovra2015\\Data"), pnl_Client);
  edt_DataPath->setGeometry(26, 53, 470, 24);
  btn_Browse = new QPushButton(Q("浏览"), pnl_Client);
  btn_Browse->setGeometry(499, 48, 65, 32);
  btn_CreateZipFile = new QPushButton(Q("生成数据文件"), pnl_Client);
  btn_CreateZipFile->setGeometry(160, 176, 100, 32);
  btn_Cancel = new QPushButton(Q("退出"), pnl_Client);
  btn_Cancel->setGeometry(328, 176, 100, 32);

  fcStatusBar1 = new QWidget(pnl_Client);
  fcStatusBar1->setGeometry(0, 310 - 20, 600, 20);
  fcStatusBar1_Panel0 = new QLabel(Q(kStatusNote), fcStatusBar1);
  fcStatusBar1_Panel0->setGeometry(0, 0, 460, 20);
  fcStatusBar1_Panel0->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  fcStatusBar1_Panel0->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  ProgressBar1 = new QProgressBar(fcStatusBar1);
  ProgressBar1->setGeometry(460, 0, 50, 20);
  ProgressBar1->setRange(0, 5);
  ProgressBar1->setTextVisible(false);

  LayOut();
  // Centred on the desktop, as the legacy form's position says.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect desktop = screen->virtualGeometry();
    move(desktop.x() + (desktop.width() - width()) / 2, desktop.y() + (desktop.height() - height()) / 2);
  }

  connect(btn_Browse, &QPushButton::clicked, this, [this] { btn_BrowseClick(); });
  connect(btn_CreateZipFile, &QPushButton::clicked, this, [this] { btn_CreateZipFileClick(); });
  connect(btn_Cancel, &QPushButton::clicked, this, [this] { btn_CancelClick(); });
  FormCreate();
}

void Tfrm_Main::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  LayOut();
}

void Tfrm_Main::LayOut() {
  const int w = width();
  const int h = height();
  pnl_Top->setGeometry(0, 0, w, 20);
  Panel1->setGeometry(0, 20, w, 35);
  Panel2->setGeometry(0, 55, w, 35);
  pnl_Client->setGeometry(0, 90, w, std::max(0, h - 90));
  // Anchors keep a control's distance to the anchored edges of the client
  // panel as it was at the design width.
  const int grow = pnl_Client->width() - kDesignWidth;
  edt_DataPath->setGeometry(26, 53, std::max(0, 470 + grow), 24);
  btn_Browse->setGeometry(499 + grow, 48, 65, 32);
  fcStatusBar1->setGeometry(0, pnl_Client->height() - 20, w, 20);
}

void Tfrm_Main::FormCreate() {
  SaveDialog1.InitialDir = QCoreApplication::applicationDirPath();
  SaveDialog1.FileName = QStringLiteral("Tovra2015.pwqdata");
  SaveDialog1.DefaultExt = QStringLiteral("pwqdata");
  SaveDialog1.Filter = QStringLiteral("*.pwqdata");
  ProgressBar1->setValue(0);
}

bool TSaveDialog::Execute(QWidget* parent) {
  QFileDialog dialog(parent);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  // The save dialog of the legacy program asks nothing about an existing
  // file: the export replaces it.
  dialog.setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::DontConfirmOverwrite);
  const QFileInfo last(FileName);
  dialog.setDirectory(last.isAbsolute() ? last.absolutePath() : InitialDir);
  dialog.selectFile(last.fileName());
  dialog.setDefaultSuffix(DefaultExt);
  dialog.setNameFilter(Filter);
  CompleteInline(dialog);
  if (dialog.exec() != QDialog::Accepted) return false;
  const QStringList files = dialog.selectedFiles();
  if (files.isEmpty()) return false;
  FileName = files.first();
  return true;
}

void Tfrm_Main::btn_BrowseClick() {
  if (exporting_) return;  // the path is the running export's until it ends
  QFileDialog dialog(this, Q(kBrowseCaption), edt_DataPath->text());
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
  CompleteInline(dialog);
  ShowCaptionInside(dialog);
  if (dialog.exec() != QDialog::Accepted) return;
  const QStringList chosen = dialog.selectedFiles();
  if (!chosen.isEmpty() && !chosen.first().isEmpty()) edt_DataPath->setText(chosen.first());
}

void Tfrm_Main::btn_CreateZipFileClick() {
  // One export at a time.  The window's messages run between two sets, and
  // a click that arrives then (the second of a double-click, or one made
  // while a set was copied) starts nothing.
  if (exporting_) return;
  const QScopedValueRollback<bool> running(exporting_, true);
  // The path stays the one being exported until the run ends: the field and
  // 浏览 take nothing meanwhile.
  edt_DataPath->setEnabled(false);
  btn_Browse->setEnabled(false);
  const QByteArray path = edt_DataPath->text().toUtf8();
  struct Enable {
    Tfrm_Main& w;
    ~Enable() {
      w.edt_DataPath->setEnabled(true);
      w.btn_Browse->setEnabled(true);
    }
  } enable{*this};
  lastReport_ = RunExport(std::string(path.constData(), static_cast<std::size_t>(path.size())), *this);
}

void Tfrm_Main::btn_CancelClick() { close(); }

void Tfrm_Main::ShowMessage(const std::string& text) {
  QMessageBox box(QMessageBox::NoIcon, QCoreApplication::applicationName(), Q(text), QMessageBox::Ok, this);
  box.exec();
}

void Tfrm_Main::ShowError(const std::string& text) {
  QMessageBox box(QMessageBox::Critical, Q("错误"), Q(text), QMessageBox::Ok, this);
  box.exec();
}

bool Tfrm_Main::ChooseTargetFile(std::string& file) {
  if (!SaveDialog1.Execute(this)) return false;
  const QByteArray bytes = SaveDialog1.FileName.toUtf8();
  file.assign(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  return true;
}

void Tfrm_Main::SetProgress(int position) { ProgressBar1->setValue(position); }

void Tfrm_Main::StepProgress() {
  ProgressBar1->setValue(ProgressBar1->value() + 1);
  QCoreApplication::processEvents();
}

}  // namespace exportapp
