// The export window on Qt's offscreen platform, driven as an operator would:
// the path typed, the save dialog answered, "生成数据文件" clicked and every
// message box read and closed.  The written file is then checked with
// mdbtools and mdb-reader (beside our own reader) and its rows compared with
// the source rows read through the engine.
#include <gtest/gtest.h>

#include <optional>

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QInputMethodEvent>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <filesystem>
#include <limits>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "classlib/fields.h"
#include "components/components_module.h"
#include "components/korvax_session.h"
#include "components/password_dialog.h"
#include "components/korvax_common.h"
#include "components/korvax_database.h"
#include "components/korvax_query.h"
#include "components/korvax_table.h"
#include "demo_data.h"
#include "engine/table/operations/engine_start.h"
#include "export_run.h"
#include "jet/database.h"
#include "main_window.h"
#include "platform/codepage.h"
#include "platform/path.h"
#include "test_util.h"

// fontconfig keeps its caches until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace exportapp {
namespace {

namespace fs = std::filesystem;
using jet::Value;

QApplication& App() {
  static int argc = 1;
  static char name[] = "export_app_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new QApplication(argc, argv);
  }();
  return *app;
}

std::string U(const QString& s) {
  const QByteArray b = s.toUtf8();
  return std::string(b.constData(), static_cast<std::size_t>(b.size()));
}

// Clicks the create button with path in the edit; the save dialog is given
// target (an empty target cancels it).  Returns the texts of the message
// boxes in the order they came.
// A dialog other than the save dialog and the message boxes comes to other,
// which closes it; without other it is an unexpected one.
std::vector<std::string> ClickCreate(Tfrm_Main& window, const std::string& path, const std::string& target,
                                     const std::function<void(QDialog&)>& other = nullptr) {
  window.edt_DataPath->setText(QString::fromUtf8(path.c_str()));
  std::vector<std::string> shown;
  QWidget* dialogSeen = nullptr;
  QTimer answer;
  answer.setInterval(5);
  QObject::connect(&answer, &QTimer::timeout, [&] {
    QWidget* modal = QApplication::activeModalWidget();
    if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
      // One tick for the dialog to settle on its initial selection.
      if (dialogSeen != dialog) {
        dialogSeen = dialog;
        return;
      }
      if (target.empty()) {
        dialog->reject();
      } else {
        // Typed into the file name field, as an operator would.
        auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (edit == nullptr) {
          shown.push_back("(save dialog without a file name field)");
          dialog->reject();
          return;
        }
        edit->setText(QString::fromUtf8(target.c_str()));
        static_cast<QDialog*>(dialog)->accept();
      }
    } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      shown.push_back(U(box->text()));
      box->button(QMessageBox::Ok)->click();
    } else if (auto* dialog = qobject_cast<QDialog*>(modal)) {
      if (other) {
        other(*dialog);
        return;
      }
      shown.push_back("(unexpected dialog)");
      dialog->reject();
    }
  });
  answer.start();
  window.btn_CreateZipFile->click();
  answer.stop();
  return shown;
}

// The target value the export must give for a source field, worked out from
// the target column's type.
Value Expected(const classlib::TField& f, const jet::Column& c) {
  if (f.IsBlob()) {
    std::string bytes = f.IsNull() ? std::string() : f.AsString();
    const std::size_t at = bytes.find("\xFF\xFE");
    if (at != std::string::npos) bytes.replace(at, 2, "##");
    return Value::Text(platform::AnsiToUtf8(bytes));
  }
  if (f.IsNull()) return c.type == jet::kTypeBoolean ? Value::Bool(false) : Value::Null();
  switch (c.type) {
    case jet::kTypeText: return Value::Text(platform::AnsiToUtf8(f.AsString()));
    case jet::kTypeLong: case jet::kTypeInteger: return Value::Int(f.AsInteger());
    case jet::kTypeCurrency: return Value::Currency(std::llround(f.AsFloat() * 10000));
    case jet::kTypeDouble: return Value::Double(f.AsFloat());
    case jet::kTypeDate: return Value::Date(f.AsDateTime());
    case jet::kTypeBoolean: return Value::Bool(f.AsBoolean());
    default: return Value::Text("(column type the test does not know)");
  }
}

std::string Show(const Value& v) {
  switch (v.kind) {
    case Value::kNull: return "NULL";
    case Value::kBool: return v.i ? "true" : "false";
    case Value::kInt: return std::to_string(v.i);
    case Value::kCurrency: return "$" + std::to_string(v.i);
    case Value::kDouble: case Value::kDate: {
      char b[40];
      std::snprintf(b, sizeof b, "%.17g", v.d);
      return b;
    }
    default: return "'" + v.s + "'";
  }
}

// The rows the set's target table must hold: the first `limit` source rows
// (-1: all) read through the engine, mapped onto the target's columns.
std::vector<std::vector<Value>> ExpectedRows(const std::string& setFolder, const std::string& number,
                                             const jet::TableDef& def, int limit) {
  std::vector<std::vector<Value>> rows;
  if (limit == 0 || !fs::exists(setFolder)) return rows;
  using korvax::components::TKORVAXDatabase;
  using korvax::components::TKORVAXQuery;
  TKORVAXDatabase db(nullptr);
  db.SetDatabaseName("Check" + number);
  db.SetDirectory(platform::OsPathToEngineName(setFolder));
  db.Open();
  TKORVAXQuery q(nullptr);
  q.SetDatabaseName(db.DatabaseName());
  q.SetRequestLive(true);
  q.SetSQL("Select * From Data");
  q.Open();
  const TTableSet* set = FindTableSet(number);
  for (; !q.Eof() && (limit < 0 || static_cast<int>(rows.size()) < limit); q.Next()) {
    std::vector<Value> row;
    for (const jet::Column& c : def.columns) {
      if (c.name == "统计年度") row.push_back(Value::Text(""));
      else if (c.name == "套表编号") row.push_back(Value::Text(number));
      else if (c.name == "套表名称") row.push_back(Value::Text(set->name));
      else if (classlib::TField* f = q.FindField(platform::Utf8ToAnsi(c.name))) row.push_back(Expected(*f, c));
      else row.push_back(c.type == jet::kTypeBoolean ? Value::Bool(false) : Value::Null());
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Compares the set's target table with the source; -1 = every row.
void ExpectSetCopied(const std::string& file, const std::string& dataFolder, const std::string& number, int limit) {
  SCOPED_TRACE("set " + number);
  jet::Database db(file, false);
  const jet::TableInfo* info = db.FindTable("Data" + number);
  ASSERT_NE(info, nullptr);
  const jet::TableDef def = db.Definition(*info);
  const auto expected = ExpectedRows(dataFolder + "/" + number, number, def, limit);
  const auto actual = db.ReadRows("Data" + number);
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t r = 0; r < actual.size(); ++r)
    for (std::size_t c = 0; c < def.columns.size(); ++c)
      ASSERT_EQ(Show(actual[r][c]), Show(expected[r][c])) << "row " << r << " column " << def.columns[c].name;
}

std::vector<std::uint8_t> Bytes(const std::string& path) { return jet::test::ReadFile(path); }

class ExportWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    App();
    korvax::InitializeTableEngine();
    korvax::components::InitializeDatasetComponents();
    korvax::components::SetPasswordDialog(nullptr);
    base_ = fs::temp_directory_path() / ("export_window_" + std::to_string(::getpid()));
    fs::remove_all(base_);
    demo::DemoOptions options;
    options.rowsPerSet = 60;
    demo::MakeDemoDataFolder((base_ / "source" / "DATA").string(), options);
  }
  static void TearDownTestSuite() {
    korvax::components::FinalizeDatasetComponents();
    korvax::FinalizeTableEngine();
    fs::remove_all(base_);
  }


 public:
  // A fresh copy of the demo folder under the given name, and an output folder.
  std::string Data(const std::string& name) {
    const fs::path dir = base_ / ::testing::UnitTest::GetInstance()->current_test_info()->name() / std::to_string(scratch_++);
    fs::remove_all(dir);
    fs::create_directories(dir / "out");
    fs::copy(base_ / "source" / "DATA", dir / name, fs::copy_options::recursive);
    out_ = (dir / "out").string();
    return (dir / name).string();
  }
  std::string Out(const std::string& file) const { return out_ + "/" + file; }
  const std::string& OutFolder() const { return out_; }

 protected:

  static fs::path base_;
  int scratch_ = 0;
  std::string out_;
};
fs::path ExportWindowTest::base_;

// The demo template with one table changed.
void RewriteTemplate(const std::string& dataFolder, const std::function<void(jet::test::TemplateDesc&)>& change) {
  jet::test::TemplateDesc desc = demo::DemoTemplateDesc();
  change(desc);
  fs::remove(dataFolder + "/sbj.dat");
  jet::test::BuildTemplate(dataFolder + "/sbj.dat", desc);
}

jet::test::TableDesc& TableOf(jet::test::TemplateDesc& desc, const std::string& name) {
  for (auto& t : desc.tables)
    if (t.name == name) return t;
  throw std::runtime_error("no table " + name);
}

TEST_F(ExportWindowTest, TheWindowShowsTheControlsAndTexts) {
  Tfrm_Main window;
  EXPECT_EQ(window.size(), QSize(600, 400));
  EXPECT_TRUE(window.windowTitle().isEmpty());
  EXPECT_EQ(U(window.edt_DataPath->text()), "C:\\Tovra2015\\Data");
  EXPECT_EQ(U(window.btn_CreateZipFile->text()), "生成数据文件");
  EXPECT_EQ(U(window.btn_Cancel->text()), "退出");
  EXPECT_EQ(U(window.btn_Browse->text()), "浏览");
  EXPECT_EQ(U(window.Panel1->text()), "读取Halvetta（2015版）DATA文件夹，");
  EXPECT_EQ(U(window.Panel2->text()), "生成可供新版软件迁移的年报表数据文件");
  EXPECT_EQ(U(window.Label1->text()), "Halvetta（2015版）软件DATA文件夹：");
  EXPECT_EQ(U(window.fcStatusBar1_Panel0->text()), kStatusNote);
  EXPECT_EQ(window.btn_CreateZipFile->geometry(), QRect(160, 176, 100, 32));
  EXPECT_EQ(window.ProgressBar1->maximum(), 5);
  EXPECT_EQ(window.ProgressBar1->value(), 0);
  EXPECT_EQ(U(window.SaveDialog1.DefaultExt), "pwqdata");
  EXPECT_EQ(U(window.SaveDialog1.Filter), "*.pwqdata");
  EXPECT_EQ(window.Panel1->font().pixelSize(), 19);
  EXPECT_TRUE(window.Panel1->font().bold());
}

TEST_F(ExportWindowTest, TheWindowIsCentredAndItsControlsFollowTheirAnchors) {
  Tfrm_Main window;
  // Centred on the desktop at start.
  const QRect desktop = QGuiApplication::primaryScreen()->virtualGeometry();
  EXPECT_EQ(window.pos(), QPoint(desktop.x() + (desktop.width() - 600) / 2, desktop.y() + (desktop.height() - 400) / 2));
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  struct Place {
    const char* name;
    QWidget* control;
    QRect at600x400;
    QRect at800x550;
  } places[] = {
      {"pnl_Top", window.pnl_Top, {0, 0, 600, 20}, {0, 0, 800, 20}},
      {"Panel1", window.Panel1, {0, 20, 600, 35}, {0, 20, 800, 35}},
      {"Panel2", window.Panel2, {0, 55, 600, 35}, {0, 55, 800, 35}},
      {"pnl_Client", window.pnl_Client, {0, 90, 600, 310}, {0, 90, 800, 460}},
      // Anchored left, top and right: stretches.
      {"edt_DataPath", window.edt_DataPath, {26, 53, 470, 24}, {26, 53, 670, 24}},
      // Anchored top and right: follows the right edge.
      {"btn_Browse", window.btn_Browse, {499, 48, 65, 32}, {699, 48, 65, 32}},
      // Left and top: stay.
      {"Label1", window.Label1, {26, 29, window.Label1->width(), window.Label1->height()},
       {26, 29, window.Label1->width(), window.Label1->height()}},
      {"btn_CreateZipFile", window.btn_CreateZipFile, {160, 176, 100, 32}, {160, 176, 100, 32}},
      {"btn_Cancel", window.btn_Cancel, {328, 176, 100, 32}, {328, 176, 100, 32}},
      // The status bar stays at the bottom of the client panel, its panels
      // keep their widths.
      {"fcStatusBar1", window.fcStatusBar1, {0, 290, 600, 20}, {0, 440, 800, 20}},
      {"fcStatusBar1_Panel0", window.fcStatusBar1_Panel0, {0, 0, 460, 20}, {0, 0, 460, 20}},
      {"ProgressBar1", window.ProgressBar1, {460, 0, 50, 20}, {460, 0, 50, 20}},
  };
  for (const Place& p : places) EXPECT_EQ(p.control->geometry(), p.at600x400) << p.name;
  window.resize(800, 550);
  QTest::qWait(1);
  ASSERT_EQ(window.size(), QSize(800, 550));
  for (const Place& p : places) EXPECT_EQ(p.control->geometry(), p.at800x550) << p.name;
  window.resize(600, 400);
  for (const Place& p : places) EXPECT_EQ(p.control->geometry(), p.at600x400) << p.name;
}

// Clicks 浏览 and runs work on the folder dialog once it has settled on its
// first showing; work closes it.
void WithFolderBrowser(Tfrm_Main& window, const std::function<void(QFileDialog&)>& work) {
  QWidget* seen = nullptr;
  QTimer answer;
  answer.setInterval(5);
  QObject::connect(&answer, &QTimer::timeout, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr) return;
    if (seen != dialog) {
      seen = dialog;
      return;
    }
    work(*dialog);
  });
  answer.start();
  window.btn_Browse->click();
  answer.stop();
}

TEST_F(ExportWindowTest, TheFolderBrowserFillsThePathOnlyWhenConfirmed) {
  const std::string folder = Data("DATA");
  for (const bool confirm : {false, true}) {
    SCOPED_TRACE(confirm ? "confirmed" : "cancelled");
    Tfrm_Main window;
    window.show();
    std::string caption;
    WithFolderBrowser(window, [&](QFileDialog& dialog) {
      caption = U(dialog.windowTitle());
      if (!confirm) {
        dialog.reject();
        return;
      }
      dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(QString::fromUtf8(folder.c_str()));
      static_cast<QDialog&>(dialog).accept();
    });
    EXPECT_EQ(caption, kBrowseCaption);
    EXPECT_EQ(U(window.edt_DataPath->text()), confirm ? folder : "C:\\Tovra2015\\Data");
  }
}

// Qt's own texts: English while no translation is installed (a missing
// file installs none), Chinese once Qt's Chinese translation is; the folder
// browser shows its caption inside itself, for this platform draws no title
// bar.
TEST_F(ExportWindowTest, QtsDialogsReadChineseAndTheBrowserShowsItsCaption) {
  auto okText = [] {
    QMessageBox box(QMessageBox::NoIcon, QString(), QStringLiteral("x"), QMessageBox::Ok);
    return U(box.button(QMessageBox::Ok)->text());
  };
  EXPECT_FALSE(InstallQtChineseTranslation(QString::fromUtf8((base_ / "no translations here").string().c_str())));
  EXPECT_EQ(okText(), "OK");
  ASSERT_TRUE(InstallQtChineseTranslation()) << "qtbase_zh_CN.qm is missing (scripts/install-deps installs it)";
  EXPECT_EQ(okText(), "确定");

  EXPECT_TRUE(PlatformDrawsNoTitleBars());
  Tfrm_Main window;
  window.show();
  std::string caption;
  bool captionShown = false;
  std::vector<std::string> buttons;
  WithFolderBrowser(window, [&](QFileDialog& dialog) {
    if (auto* label = dialog.findChild<QLabel*>(QStringLiteral("captionInside"))) {
      caption = U(label->text());
      captionShown = label->isVisible() && label->geometry().top() < dialog.height() / 4;
    }
    for (QPushButton* b : dialog.findChildren<QPushButton*>()) buttons.push_back(U(b->text()));
    dialog.reject();
  });
  EXPECT_EQ(caption, kBrowseCaption);
  EXPECT_TRUE(captionShown);
  EXPECT_NE(std::find(buttons.begin(), buttons.end(), "取消"), buttons.end());
  EXPECT_EQ(std::find(buttons.begin(), buttons.end(), "Cancel"), buttons.end());
}

// What a case expects of each set's target table: every source row, none
// (the template's rows cleared), or the first n.
constexpr int kAll = -1;
constexpr const char* kNoData31 =
    "The Microsoft Jet database engine cannot find the input table or query 'Data31'.  Make sure it exists and that "
    "its name is spelled correctly.";

// One export at a time: a click on "生成数据文件" that arrives while an
// export runs (the window's messages run between two sets) starts nothing,
// typing into the DATA field and clicking 浏览 take nothing (both are
// disabled until the run ends), and the running export goes on to its end.
TEST_F(ExportWindowTest, TheControlsDuringAnExportTakeNothing) {
  const std::string data = Data("DATA");
  const std::string file = Out("x.pwqdata");
  Tfrm_Main window;
  window.show();
  int clickedAt = -1;  // the progress when the controls were driven
  bool fieldEnabled = true, browseEnabled = true;
  bool browserShown = false;
  QTimer during;
  during.setInterval(0);
  QObject::connect(&during, &QTimer::timeout, [&] {
    if (qobject_cast<QFileDialog*>(QApplication::activeModalWidget()) != nullptr && clickedAt >= 0)
      browserShown = true;
    if (clickedAt >= 0 || QApplication::activeModalWidget() != nullptr) return;
    if (window.ProgressBar1->value() < 1 || window.ProgressBar1->value() > 4) return;
    clickedAt = window.ProgressBar1->value();
    fieldEnabled = window.edt_DataPath->isEnabled();
    browseEnabled = window.btn_Browse->isEnabled();
    window.btn_CreateZipFile->click();
    QTest::mouseClick(window.btn_Browse, Qt::LeftButton);
    window.btn_Browse->click();
    window.edt_DataPath->setFocus();
    QTest::keyClicks(window.edt_DataPath, "/elsewhere");
  });
  during.start();
  const std::vector<std::string> shown = ClickCreate(window, data, file);
  during.stop();
  ASSERT_GE(clickedAt, 1) << "the controls were not driven between two sets";
  EXPECT_FALSE(fieldEnabled);
  EXPECT_FALSE(browseEnabled);
  EXPECT_FALSE(browserShown);
  EXPECT_EQ(shown, std::vector<std::string>{kMsgDone});
  EXPECT_EQ(U(window.edt_DataPath->text()), data);
  EXPECT_EQ(window.ProgressBar1->value(), 5);
  EXPECT_EQ(window.LastReport().target, file);
  for (const char* number : {"6", "7", "31", "83"}) ExpectSetCopied(file, data, number, kAll);
  // Once the export has ended, the controls take input and the button starts
  // the next export.
  EXPECT_TRUE(window.edt_DataPath->isEnabled());
  EXPECT_TRUE(window.btn_Browse->isEnabled());
  EXPECT_EQ(ClickCreate(window, data, Out("y.pwqdata")), std::vector<std::string>{kMsgDone});
}

// One case of what the operator sees: the folder typed and the file given
// to the save dialog, the messages shown, and what the written file holds.
struct OperatorCase {
  const char* name;
  // Prepares the copy of the DATA folder; answers the path to type and the
  // file to give the save dialog ("" cancels it).
  std::function<std::pair<std::string, std::string>(ExportWindowTest&)> prepare;
  std::vector<std::string> messages;  // "{path}" and "{file}" stand for the typed path and file
  std::map<std::string, int> sets;    // rows expected per set; empty: no file written
};

// Runs each case through a fresh window and checks the messages, the
// template, what is left in the output folder and the written sets.
void RunOperatorCases(ExportWindowTest& t, const std::vector<OperatorCase>& cases) {
  for (const OperatorCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto [path, file] = c.prepare(t);
    const std::string dataFolder = path.back() == '/' ? path.substr(0, path.size() - 1) : path;
    std::vector<std::uint8_t> templateBefore;
    if (fs::exists(dataFolder + "/sbj.dat")) templateBefore = Bytes(dataFolder + "/sbj.dat");

    Tfrm_Main window;
    window.show();
    const std::vector<std::string> shown = ClickCreate(window, path, file);

    std::vector<std::string> expected;
    for (std::string m : c.messages) {
      if (auto at = m.find("{path}"); at != std::string::npos) m.replace(at, 6, path);
      if (auto at = m.find("{file}"); at != std::string::npos) m.replace(at, 6, file);
      expected.push_back(m);
    }
    EXPECT_EQ(shown, expected);
    if (!templateBefore.empty()) {
      EXPECT_EQ(Bytes(dataFolder + "/sbj.dat"), templateBefore) << "template changed";
    }
    // Nothing but the target is left in the output folder.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(t.OutFolder())) left.push_back(e.path().filename().string());
    if (c.sets.empty()) {
      EXPECT_TRUE(left.empty()) << left.size();
      continue;
    }
    ASSERT_EQ(left, std::vector<std::string>{fs::path(file).filename().string()});
    EXPECT_EQ(window.ProgressBar1->value(), 5);
    EXPECT_EQ(jet::test::VerifyEverywhere(file), std::vector<std::string>{});
    const std::vector<std::string> tables = jet::test::MdbTables(file, false);
    for (const char* dropped : {"webpumpout", "大数表_离休", "大数表_退休", "封面信息"})
      EXPECT_EQ(std::count(tables.begin(), tables.end(), dropped), 0) << dropped;
    for (const auto& [number, rows] : c.sets) ExpectSetCopied(file, dataFolder, number, rows);
  }
}

const std::map<std::string, int> kEverySet = {{"6", kAll}, {"7", kAll}, {"31", kAll}, {"83", kAll}};

TEST_F(ExportWindowTest, ExportsAsTheOperatorSees) {
  RunOperatorCases(*this, {
      {"every set", [](ExportWindowTest& t) { return std::pair{t.Data("DATA"), t.Out("Tovra2015.pwqdata")}; },
       {"完成"}, kEverySet},
      {"trailing separator",
       [](ExportWindowTest& t) { return std::pair{t.Data("DATA") + "/", t.Out("Tovra2015.pwqdata")}; }, {"完成"},
       kEverySet},
      {"lower-case folder name", [](ExportWindowTest& t) { return std::pair{t.Data("data"), t.Out("x.pwqdata")}; },
       {"完成"}, kEverySet},
      {"set 31 missing",
       [](ExportWindowTest& t) {
         const std::string d = t.Data("DATA");
         fs::remove_all(d + "/31");
         return std::pair{d, t.Out("x.pwqdata")};
       },
       {"完成"}, {{"6", kAll}, {"7", kAll}, {"31", 0}, {"83", kAll}}},
      {"existing target replaced",
       [](ExportWindowTest& t) {
         const std::string d = t.Data("DATA");
         const std::string file = t.Out("old.pwqdata");
         std::ofstream(file) << "an old file that is no database";
         return std::pair{d, file};
       },
       {"完成"}, kEverySet},
      {"semicolon in the file name",
       [](ExportWindowTest& t) { return std::pair{t.Data("DATA"), t.Out("a;Mode=Read;b.pwqdata")}; }, {"完成"},
       kEverySet},
      {"Chinese folder and file names",
       [](ExportWindowTest& t) {
         const fs::path d = t.Data("DATA");
         const fs::path chinese = d.parent_path() / "离退休 年报" / "DATA";
         fs::create_directories(chinese.parent_path());
         fs::rename(d, chinese);
         return std::pair{chinese.string(), t.Out("年报表（2015）.pwqdata")};
       },
       {"完成"}, kEverySet},
  });
}

TEST_F(ExportWindowTest, RefusesAsTheOperatorSees) {
  RunOperatorCases(*this, {
      {"cancelled save dialog", [](ExportWindowTest& t) { return std::pair{t.Data("DATA"), std::string()}; }, {}, {}},
      {"wrong folder name", [](ExportWindowTest& t) { return std::pair{t.Data("DATA2"), t.Out("x.pwqdata")}; },
       {"2015版软件的DATA文件夹"}, {}},
      {"missing folder",
       [](ExportWindowTest& t) {
         const std::string d = t.Data("DATA");
         return std::pair{d + "/nowhere/DATA", t.Out("x.pwqdata")};
       },
       {"文件夹不存在：\n{path}"}, {}},
      {"template missing",
       [](ExportWindowTest& t) {
         const std::string d = t.Data("DATA");
         fs::remove(d + "/sbj.dat");
         return std::pair{d, t.Out("x.pwqdata")};
       },
       {"生成数据包失败"}, {}},
      {"target is the template",
       [](ExportWindowTest& t) {
         const std::string d = t.Data("DATA");
         return std::pair{d, d + "/sbj.dat"};
       },
       {"不能把模板文件本身选作目标文件：\n{file}"}, {}},
      {"target is the template by another name",
       [](ExportWindowTest& t) {
         const std::string d = t.Data("DATA");
         return std::pair{d, d + "/../DATA/SBJ.DAT"};
       },
       {"不能把模板文件本身选作目标文件：\n{file}"}, {}},
  });
}

TEST_F(ExportWindowTest, ReportsTheSetsThatTemplateFaultsStop) {
  RunOperatorCases(*this, {
      {"target table lacks a marker column",
       [](ExportWindowTest& t) {
         const std::string d = t.Data("DATA");
         RewriteTemplate(d, [](jet::test::TemplateDesc& desc) {
           auto& table = TableOf(desc, "Data7");
           table.columns.erase(table.columns.begin() + 2);  // 套表名称
           for (auto& row : table.rows) row.erase(row.begin() + 2);
         });
         return std::pair{d, t.Out("x.pwqdata")};
       },
       {"完成", "以下套表未能完整导出：\n套表7（中央党群(7.全国离退休表)）：Field '套表名称' not found，未写入任何数据"},
       {{"6", kAll}, {"7", 0}, {"31", kAll}, {"83", kAll}}},
      {"clearing commands and a target that fail show their errors and the export goes on",
       [](ExportWindowTest& t) {
         const std::string d = t.Data("DATA");
         RewriteTemplate(d, [](jet::test::TemplateDesc& desc) {
           std::erase_if(desc.tables, [](const jet::test::TableDesc& table) {
             return table.name == "Data31" || table.name == "封面信息";
           });
         });
         return std::pair{d, t.Out("x.pwqdata")};
       },
       {kNoData31, "Table '封面信息' does not exist.", kNoData31, "完成",
        std::string("以下套表未能完整导出：\n套表31（地方党群(31.离退休干部表)）：") + kNoData31 + "，未写入任何数据"},
       {{"6", kAll}, {"7", kAll}, {"83", kAll}}},
      {"set failing part-way keeps its posted rows",
       [](ExportWindowTest& t) {
         const std::string d = t.Data("DATA");
         RewriteTemplate(d, [](jet::test::TemplateDesc& desc) {
           auto& table = TableOf(desc, "Data83");
           table.columns[3].text_chars = 10;  // 单位名称: rows from 10 on have longer names
           table.rows[0][3] = Value::Text("旧");
         });
         return std::pair{d, t.Out("x.pwqdata")};
       },
       {"完成",
        "以下套表未能完整导出：\n套表83（分析系统(83.全国离退休干部统计资料)）：The field is too small to accept the "
        "amount of data you attempted to add. Try inserting or pasting less data.（“单位名称”列，第11行），已写入10行"},
       {{"6", kAll}, {"7", kAll}, {"31", kAll}, {"83", 10}}},
  });
}

// A set that fails far into its rows, on the reading side (its memo file
// cut short) or on the writing side (a row too long for its target column),
// ends there with the rows before the failure written and the rest of the
// export done; the other sets are whole.
TEST_F(ExportWindowTest, ASetFailingDeepInItsRowsKeepsTheRowsBeforeTheFailure) {
  constexpr int kRows = 1500;
  struct Case {
    const char* name;
    std::function<void(const std::string& data)> spoil;
    std::string problem;  // the error after the set's name
    int rowsWritten;
  };
  const std::vector<Case> cases = {
      {"a target column too short from row 1000 on",
       [](const std::string& data) {
         RewriteTemplate(data, [](jet::test::TemplateDesc& desc) {
           TableOf(desc, "Data83").columns[3].text_chars = 12;  // 单位名称: "第1000单位（套表83）" has 13
         });
       },
       "The field is too small to accept the amount of data you attempted to add. Try inserting or pasting less "
       "data.（“单位名称”列，第1001行），已写入1000行",
       1000},
      {"a memo file whose second half is overwritten",
       [](const std::string& data) {
         const std::string blobs = data + "/83/Data.BLB";
         const std::uintmax_t size = fs::file_size(blobs);
         std::fstream f(blobs, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(size / 2));
         f << std::string(static_cast<std::size_t>(size - size / 2), '\xFF');
       },
       "KORVAX Engine Error # 8708 Record has been changed or deleted by another user, session, or table cursor in "
       "the table 'Data'，已写入749行",
       749},
      {"a money value no currency holds at row 1000 (failing where it is converted)",
       [](const std::string& data) {
         korvax::components::TKORVAXDatabase db(nullptr);
         db.SetDatabaseName("Spoil" + CDataOperate::NewGuidString());
         db.SetDirectory(platform::OsPathToEngineName(data + "/83"));
         db.Open();
         korvax::components::TKORVAXTable table(nullptr);
         table.SetDatabaseName(db.DatabaseName());
         table.SetTableName("Data");
         table.Open();
         table.First();
         ASSERT_EQ(table.MoveBy(1000), 1000);
         table.Edit();
         table.FieldByName(platform::Utf8ToAnsi("金额"))->SetAsFloat(1e16);
         table.Post();
         table.Close();
       },
       "Invalid variant type conversion（“金额”列，第1001行），已写入1000行", 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = Data("DATA");
    fs::remove_all(data + "/83");
    demo::MakeTableSet(data + "/83", "83", kRows);
    c.spoil(data);
    const std::string file = Out("x.pwqdata");
    Tfrm_Main window;
    window.show();
    const std::vector<std::string> shown = ClickCreate(window, data, file);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0], "完成");
    EXPECT_EQ(shown[1], "以下套表未能完整导出：\n套表83（分析系统(83.全国离退休干部统计资料)）：" + c.problem);
    EXPECT_EQ(jet::test::VerifyEverywhere(file), std::vector<std::string>{});
    for (const char* number : {"6", "7", "31"}) ExpectSetCopied(file, data, number, kAll);
    ExpectSetCopied(file, data, "83", c.rowsWritten);
  }
}

// The previous target stays whole until a complete new file replaces it:
// refused targets, a template that is no Jet file and a disk that fills up
// part-way leave it byte for byte as it was, and no temporary file behind.
TEST_F(ExportWindowTest, ThePreviousTargetStaysUntilACompleteFileReplacesIt) {
  const std::string oldBytes = "the previous export, which must survive";
  struct Case {
    const char* name;
    // Prepares the DATA folder copy; answers the target file to choose.
    std::function<std::string(ExportWindowTest&, const std::string& data)> prepare;
    std::function<void(const std::vector<std::string>& shown, const std::string& file)> check;
  };
  auto refusedWith = [](const std::string& message) {
    return [message](const std::vector<std::string>& shown, const std::string& file) {
      EXPECT_EQ(shown, std::vector<std::string>{message + "\n" + file});
    };
  };
  // No "完成" and no rows told as written where no file was kept.
  auto keptAfter = [](const std::string& part) {
    return [part](const std::vector<std::string>& shown, const std::string& file) {
      ASSERT_FALSE(shown.empty());
      for (const std::string& text : shown) {
        EXPECT_NE(text, kMsgDone);
        EXPECT_EQ(text.find("已写入"), std::string::npos) << text;
      }
      EXPECT_NE(shown.back().find(part), std::string::npos) << shown.back();
      EXPECT_NE(shown.back().find(std::string(kMsgTargetKept) + "\n" + file), std::string::npos) << shown.back();
    };
  };
  const std::vector<Case> cases = {
      {"a source file of the DATA folder",
       [&](ExportWindowTest&, const std::string& d) { return d + "/83/Data.DAT"; },
       refusedWith(kMsgTargetInDataFolder)},
      {"a new file inside the DATA folder",
       [&](ExportWindowTest&, const std::string& d) { return d + "/7/new.pwqdata"; },
       refusedWith(kMsgTargetInDataFolder)},
      {"a read-only target",
       [&](ExportWindowTest& t, const std::string&) {
         const std::string file = t.Out("old.pwqdata");
         std::ofstream(file) << oldBytes;
         fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
         return file;
       },
       refusedWith(kMsgTargetReadOnly)},
      {"a template that is no Jet file",
       [&](ExportWindowTest& t, const std::string& d) {
         std::ofstream(d + "/sbj.dat", std::ios::trunc) << std::string(3 * 4096, 'x');
         const std::string file = t.Out("old.pwqdata");
         std::ofstream(file) << oldBytes;
         return file;
       },
       keptAfter("not a Jet database")},
      {"a disk that fills up during the export",
       [&](ExportWindowTest& t, const std::string&) {
         const std::string file = t.Out("old.pwqdata");
         std::ofstream(file) << oldBytes;
         return file;
       },
       keptAfter(kMsgWriteFailed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = Data("DATA");
    const std::string file = c.prepare(*this, data);
    const bool existed = fs::exists(file);
    const std::vector<std::uint8_t> before = existed ? Bytes(file) : std::vector<std::uint8_t>{};
    std::map<std::string, std::vector<std::uint8_t>> sources;
    for (const auto& e : fs::recursive_directory_iterator(data))
      if (e.is_regular_file()) sources[e.path().string()] = Bytes(e.path().string());

    Tfrm_Main window;
    window.show();
    std::vector<std::string> shown;
    if (std::string(c.name).find("disk") != std::string::npos) {
      // A file size limit as the full disk: the template copy fits, the
      // first set's rows do not.
      struct sigaction ignore {}, previous {};
      ignore.sa_handler = SIG_IGN;
      sigaction(SIGXFSZ, &ignore, &previous);
      rlimit old{};
      getrlimit(RLIMIT_FSIZE, &old);
      rlimit small = old;
      small.rlim_cur = fs::file_size(data + "/sbj.dat") + 2 * 4096;
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
      shown = ClickCreate(window, data, file);
      setrlimit(RLIMIT_FSIZE, &old);
      sigaction(SIGXFSZ, &previous, nullptr);
    } else {
      shown = ClickCreate(window, data, file);
    }
    c.check(shown, file);
    EXPECT_EQ(fs::exists(file), existed);
    if (existed) {
      EXPECT_EQ(Bytes(file), before) << "the previous target changed";
    }
    for (const auto& [source, bytes] : sources) {
      if (source != data + "/sbj.dat") {
        EXPECT_EQ(Bytes(source), bytes) << source << " changed";
      }
    }
    // No temporary file is left beside the target.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(fs::path(file).parent_path()))
      if (e.path().filename().string().find(".tmp") != std::string::npos) left.push_back(e.path().string());
    EXPECT_EQ(left, std::vector<std::string>{});
    std::error_code ec;
    fs::permissions(file, fs::perms::owner_all, fs::perm_options::add, ec);
  }
}

// Set 6 alone, its target table made of the three columns every row is
// given ("套表编号" numberChars long) and then columns.
static void PrepareSetSixOnly(const std::string& data, std::vector<jet::test::ColumnDesc> columns,
                              std::uint16_t numberChars = 10) {
  for (const char* set : {"6", "7", "31", "83"}) fs::remove_all(data + "/" + set);
  RewriteTemplate(data, [&](jet::test::TemplateDesc& desc) {
    auto& table = TableOf(desc, "Data6");
    table.columns = {jet::test::MakeColumn("统计年度", jet::kTypeText, 10),
                     jet::test::MakeColumn("套表编号", jet::kTypeText, numberChars),
                     jet::test::MakeColumn("套表名称", jet::kTypeText, 100)};
    table.columns.insert(table.columns.end(), columns.begin(), columns.end());
    table.rows.clear();
  });
}

// Exports through the window, which must report completion, and gives set
// 6's target rows; the file must pass every independent reader.
static std::vector<std::vector<Value>> ExportSetSix(const std::string& data, const std::string& file) {
  Tfrm_Main window;
  window.show();
  EXPECT_EQ(ClickCreate(window, data, file), std::vector<std::string>{"完成"});
  std::vector<std::vector<Value>> rows = jet::Database(file, false).ReadRows("Data6");
  EXPECT_EQ(jet::test::VerifyEverywhere(file), std::vector<std::string>{});
  return rows;
}

// Makes set 6's source table Data in its own folder from a CREATE TABLE
// statement (UTF-8) and fills it through fill.
static void MakeSetSixSource(const std::string& data, const std::string& databaseName, const std::string& createSql,
                             const std::function<void(korvax::components::TKORVAXTable&)>& fill) {
  using korvax::components::TKORVAXDatabase;
  using korvax::components::TKORVAXQuery;
  using korvax::components::TKORVAXTable;
  fs::create_directories(data + "/6");
  TKORVAXDatabase db(nullptr);
  db.SetDatabaseName(databaseName);
  db.SetDirectory(platform::OsPathToEngineName(data + "/6"));
  db.Open();
  {
    TKORVAXQuery create(nullptr);
    create.SetDatabaseName(db.DatabaseName());
    create.SetSQL(platform::Utf8ToAnsi(createSql));
    create.ExecSQL();
  }
  TKORVAXTable table(nullptr);
  table.SetDatabaseName(db.DatabaseName());
  table.SetTableName("Data");
  table.Open();
  fill(table);
  table.Close();
}

// Values at the edges of their types reach the target exactly: the smallest
// and largest currency in a BCD field, money values near the top of the
// range and with more than four decimals, timestamps before 1899-12-30
// with a time of day and the last instants of 9999-12-31.
TEST_F(ExportWindowTest, ValueBoundariesReachTheTargetExactly) {
  const std::string data = Data("DATA");
  PrepareSetSixOnly(data,
                    {jet::test::MakeColumn("序号", jet::kTypeLong),
                     jet::test::MakeColumn("定点", jet::kTypeCurrency),
                     jet::test::MakeColumn("金额", jet::kTypeCurrency),
                     jet::test::MakeColumn("时间", jet::kTypeDate),
                     jet::test::MakeColumn("时间文本", jet::kTypeText, 30)});
  struct Row {
    std::int64_t bcd;      // BCD(20,4), as ten-thousandths
    double money;          // MONEY: the double stored
    double stamp;          // TIMESTAMP as a date-time
    Value bcdOut, moneyOut, dateOut, textOut;
  } rows[] = {
      // The last day's last second and its fractions: the date as it is, the
      // text the calendar's last second.
      {1, 1.0, 2958465 + 86399500.0 / 86400000, Value::Currency(1), Value::Currency(10000),
       Value::Date(2958465 + 86399500.0 / 86400000), Value::Text("9999-12-31 23:59:59")},
      {2, 2.0, 2958465 + 86399999.0 / 86400000, Value::Currency(2), Value::Currency(20000),
       Value::Date(2958465 + 86399999.0 / 86400000), Value::Text("9999-12-31 23:59:59")},
      {INT64_MIN, 12345.67895, -1.75, Value::Currency(INT64_MIN), Value::Currency(123456789), Value::Date(-1.75),
       Value::Text("1899-12-29 18:00:00")},
      {INT64_MAX, 900000000000000.125, -115858.5, Value::Currency(INT64_MAX), Value::Currency(9000000000000001250),
       Value::Date(-115858.5), Value::Text("1582-10-15 12:00:00")},
      {-1, 920000000000000.0, -657434.5, Value::Currency(-1), Value::Currency(9200000000000000000),
       Value::Date(-657434.5), Value::Text("0100-01-01 12:00:00")},
      {0, -922337203685477.5, 2958465 + 86399.0 / 86400, Value::Currency(0), Value::Currency(-9223372036854775000),
       Value::Date(2958465 + 86399.0 / 86400), Value::Text("9999-12-31 23:59:59")},
  };
  MakeSetSixSource(data, "Bounds",
                   "CREATE TABLE Data (\"序号\" INTEGER, \"定点\" DECIMAL(20,4), \"金额\" MONEY, "
                   "\"时间\" TIMESTAMP, \"时间文本\" TIMESTAMP)",
                   [&](korvax::components::TKORVAXTable& table) {
                     int n = 0;
                     for (const Row& r : rows) {
                       table.Append();
                       table.Fields()[0]->SetAsInteger(n++);
                       table.Fields()[1]->SetAsVariant(classlib::Variant::FromCurrency(r.bcd));
                       table.Fields()[2]->SetAsFloat(r.money);
                       table.Fields()[3]->SetAsDateTime(r.stamp);
                       table.Fields()[4]->SetAsDateTime(r.stamp);
                       table.Post();
                     }
                   });
  const auto got = ExportSetSix(data, Out("bounds.pwqdata"));
  ASSERT_EQ(got.size(), std::size(rows));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    EXPECT_EQ(Show(got[i][4]), Show(rows[i].bcdOut));
    EXPECT_EQ(Show(got[i][5]), Show(rows[i].moneyOut));
    EXPECT_EQ(Show(got[i][6]), Show(rows[i].dateOut));
    EXPECT_EQ(Show(got[i][7]), Show(rows[i].textOut));
  }
}

// Source fields find their template columns as the target compares names:
// without regard to case, full-width Latin letters too ("ｆｕｌｌ２" is
// "ＦＵＬＬ２"), trailing blanks alike on either side.  A date-time given to a
// text or memo column reads as the date variant's text form: the time alone
// on day 0, the date alone at midnight.
TEST_F(ExportWindowTest, NamesMatchAsTheTargetComparesThemAndDateTimesReadAsTheirText) {
  const std::string data = Data("DATA");
  PrepareSetSixOnly(data, {jet::test::MakeColumn("ＦＵＬＬ２", jet::kTypeLong),
                           jet::test::MakeColumn("备注 ", jet::kTypeText, 20),
                           jet::test::MakeColumn("Ünit", jet::kTypeText, 20),
                           jet::test::MakeColumn("时间", jet::kTypeText, 30),
                           jet::test::MakeColumn("时刻", jet::kTypeMemo)});
  struct Row {
    double stamp;
    const char* text;
  } rows[] = {
      {0.5 + 1.0 / 86400, "12:00:01"},
      {0, "00:00:00"},
      {-0.25, "06:00:00"},
      {2958465, "9999-12-31"},
      {36526.75, "2000-01-01 18:00:00"},
      {-1.75, "1899-12-29 18:00:00"},
  };
  MakeSetSixSource(data, "Names",
                   "CREATE TABLE Data (\"ｆｕｌｌ２\" INTEGER, \"备注\" CHAR(20), \"üNIT  \" CHAR(20), "
                   "\"时间\" TIMESTAMP, \"时刻\" TIMESTAMP)",
                   [&](korvax::components::TKORVAXTable& table) {
                     int n = 0;
                     for (const Row& r : rows) {
                       table.Append();
                       table.Fields()[0]->SetAsInteger(n * 7 % 5);
                       table.Fields()[1]->SetAsString(platform::Utf8ToAnsi("备注" + std::to_string(n)));
                       table.Fields()[2]->SetAsString("u" + std::to_string(n));
                       table.Fields()[3]->SetAsDateTime(r.stamp);
                       table.Fields()[4]->SetAsDateTime(r.stamp);
                       table.Post();
                       ++n;
                     }
                   });
  const auto got = ExportSetSix(data, Out("names.pwqdata"));
  ASSERT_EQ(got.size(), std::size(rows));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    EXPECT_EQ(Show(got[i][3]), Show(Value::Int(static_cast<std::int64_t>(i * 7 % 5))));
    EXPECT_EQ(Show(got[i][4]), Show(Value::Text("备注" + std::to_string(i))));
    EXPECT_EQ(Show(got[i][5]), Show(Value::Text("u" + std::to_string(i))));
    EXPECT_EQ(Show(got[i][6]), Show(Value::Text(rows[i].text)));
    EXPECT_EQ(Show(got[i][7]), Show(Value::Text(rows[i].text)));
    EXPECT_EQ(rows[i].text, classlib::Variant::FromDate(rows[i].stamp).ToString());
  }
}

// Texts and memos of every shape reach the target as the code page reads
// them: null text stays null, a missing or empty memo is an empty text, the
// first marker pair of a memo becomes "##", bytes the code page does not map
// or cuts short arrive as the conversion makes them, long memos whole, and
// text into a number column (or a number into a text column) is converted
// there.
TEST_F(ExportWindowTest, TextsAndMemosReachTheTargetAsTheCodePageReadsThem) {
  const std::string data = Data("DATA");
  PrepareSetSixOnly(data,
                    {jet::test::MakeColumn("单位名称", jet::kTypeText, 100),
                    jet::test::MakeColumn("备注", jet::kTypeMemo),
                     jet::test::MakeColumn("人数", jet::kTypeLong),
                     jet::test::MakeColumn("序号", jet::kTypeText, 20)});
  const std::string longMemo = [] {
    std::string s;
    while (s.size() < 9000) s += "\xB3\xA4\xB1\xB8\xD7\xA2 long memo line\r\n";  // 长备注
    return s;
  }();
  struct Row {
    const char* what;
    std::optional<std::string> text;  // CHAR(60); nullopt: null
    std::optional<std::string> memo;  // MEMO; nullopt: never written
    const char* count;                // CHAR(10) into a Long column
    Value textOut, memoOut, countOut;
  };
  const std::vector<Row> rows = {
      {"plain", std::string("ASCII only"), std::string("memo"), "12", Value::Text("ASCII only"), Value::Text("memo"),
       Value::Int(12)},
      {"Chinese", std::string("\xD6\xD0\xCE\xC4\xB5\xA5\xCE\xBB"), std::string("\xB1\xB8\xD7\xA2"), " 7 ",
       Value::Text("中文单位"), Value::Text("备注"), Value::Int(7)},
      {"nulls", std::nullopt, std::nullopt, "", Value::Null(), Value::Text(""), Value::Null()},
      {"empty memo", std::string(""), std::string(""), "0", Value::Null(), Value::Text(""), Value::Int(0)},
      {"markers", std::string("a\xFF\xFE"), std::string("a\xFF\xFE" "b\xFF\xFE"), "1",
       Value::Text(platform::AnsiToUtf8("a\xFF\xFE")), Value::Text(MemoTextForTarget("a\xFF\xFE" "b\xFF\xFE")),
       Value::Int(1)},
      {"cut short", std::string("x\xD6"), std::string("\xB1\xB8\xD7"), "2", Value::Text(platform::AnsiToUtf8("x\xD6")),
       Value::Text(MemoTextForTarget("\xB1\xB8\xD7")), Value::Int(2)},
      {"long memo", std::string("\xB3\xA4"), longMemo, "3", Value::Text("长"),
       Value::Text(platform::AnsiToUtf8(longMemo)), Value::Int(3)},
  };
  MakeSetSixSource(data, "Texts",
                   "CREATE TABLE Data (\"单位名称\" CHAR(60), \"备注\" MEMO, \"人数\" CHAR(10), \"序号\" SMALLINT)",
                   [&](korvax::components::TKORVAXTable& table) {
                     int n = 0;
                     for (const Row& r : rows) {
                       table.Append();
                       if (r.text) table.Fields()[0]->SetAsString(*r.text);
                       if (r.memo) table.CreateBlobStream(table.Fields()[1], classlib::bmWrite)->WriteAll(*r.memo);
                       if (*r.count != '\0') table.Fields()[2]->SetAsString(r.count);
                       table.Fields()[3]->SetAsInteger(n++);
                       table.Post();
                     }
                   });
  const auto got = ExportSetSix(data, Out("texts.pwqdata"));
  ASSERT_EQ(got.size(), rows.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    EXPECT_EQ(Show(got[i][0]), Show(Value::Text("")));
    EXPECT_EQ(Show(got[i][1]), Show(Value::Text("6")));
    EXPECT_EQ(Show(got[i][2]), Show(Value::Text("中央党群(6.中央离退休表)")));
    EXPECT_EQ(Show(got[i][3]), Show(rows[i].textOut));
    EXPECT_EQ(Show(got[i][4]), Show(rows[i].memoOut));
    EXPECT_EQ(Show(got[i][5]), Show(rows[i].countOut));
    EXPECT_EQ(Show(got[i][6]), Show(Value::Text(std::to_string(i))));
  }
}

// A source field named like a column every row is given ("套表编号" here)
// gives its own value after it, its null too: a null text is a null there,
// not the set's number.  A long text followed by shorter ones and by a null
// leaves nothing of itself behind.
// Memos of up to a hundred kilobytes and more, several to a batch of rows
// in flight and growing its room while it fills, each reach their own row
// whole.
TEST_F(ExportWindowTest, LargeMemosReachTheirRowsWhole) {
  const std::string data = Data("DATA");
  PrepareSetSixOnly(data, {jet::test::MakeColumn("备注", jet::kTypeMemo), jet::test::MakeColumn("序号", jet::kTypeLong)});
  auto memo = [](int i) {
    // 30 to 130 KB, a different text for every row (the independent
    // readers take memos up to 200 KB).
    std::string s;
    const std::size_t size = static_cast<std::size_t>(30000 + (i * 7919) % 100000);
    while (s.size() < size) s += "\xB1\xB8\xD7\xA2" + std::to_string(i) + "-" + std::to_string(s.size()) + ";";
    return s;
  };
  constexpr int kRows = 24;
  MakeSetSixSource(data, "Large", "CREATE TABLE Data (\"备注\" MEMO, \"序号\" INTEGER)",
                   [&](korvax::components::TKORVAXTable& table) {
                     for (int i = 0; i < kRows; ++i) {
                       table.Append();
                       table.CreateBlobStream(table.Fields()[0], classlib::bmWrite)->WriteAll(memo(i));
                       table.Fields()[1]->SetAsInteger(i);
                       table.Post();
                     }
                   });
  const auto got = ExportSetSix(data, Out("large.pwqdata"));
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kRows));
  for (int i = 0; i < kRows; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(got[i].size(), 5u);
    EXPECT_EQ(Show(got[i][3]), Show(Value::Text(platform::AnsiToUtf8(memo(i)))));
    EXPECT_EQ(Show(got[i][4]), Show(Value::Int(i)));
  }
}

TEST_F(ExportWindowTest, SourceFieldsNamedLikeTheSetColumnsGiveTheirOwnValuesNullsToo) {
  const std::string data = Data("DATA");
  PrepareSetSixOnly(data,
                    {jet::test::MakeColumn("序号", jet::kTypeLong)}, 40);
  struct Row {
    std::optional<std::string> number;  // CHAR(30); nullopt: null
    Value numberOut;
  };
  const std::vector<Row> rows = {
      {std::string("\xD6\xD0\xCE\xC4\xB5\xA5\xCE\xBB long number 012345678"),
       Value::Text("中文单位 long number 012345678")},
      {std::string("X9"), Value::Text("X9")},
      {std::nullopt, Value::Null()},
      {std::string("\xB1\xB8"), Value::Text("备")},
      {std::nullopt, Value::Null()},
  };
  MakeSetSixSource(data, "Marks", "CREATE TABLE Data (\"套表编号\" CHAR(30), \"序号\" INTEGER)",
                   [&](korvax::components::TKORVAXTable& table) {
                     int n = 0;
                     for (const Row& r : rows) {
                       table.Append();
                       if (r.number) table.Fields()[0]->SetAsString(*r.number);
                       table.Fields()[1]->SetAsInteger(n++);
                       table.Post();
                     }
                   });
  const auto got = ExportSetSix(data, Out("marks.pwqdata"));
  ASSERT_EQ(got.size(), rows.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    EXPECT_EQ(Show(got[i][0]), Show(Value::Text("")));
    EXPECT_EQ(Show(got[i][1]), Show(rows[i].numberOut));
    EXPECT_EQ(Show(got[i][3]), Show(Value::Int(static_cast<std::int64_t>(i))));
  }
}

// Set 6's "Data" encrypted with a Chinese password: the password dialog asks
// for it, and the password typed (by key or input method alike) opens the
// table.  Cancelled, the set is missing from the new file, which still
// replaces the previous export, and the message names the set.
TEST_F(ExportWindowTest, AChinesePasswordTypedIntoTheDialogOpensTheSet) {
  using korvax::components::DefaultKORVAXSession;
  using korvax::components::TKORVAXPasswordDialog;
  const std::string data = Data("DATA");
  PrepareSetSixOnly(data, {jet::test::MakeColumn("序号", jet::kTypeLong), jet::test::MakeColumn("单位名称", jet::kTypeText, 40)});
  DefaultKORVAXSession()->AddPassword(platform::Utf8ToAnsi("口令2015"));
  MakeSetSixSource(data, "Locked",
                   "CREATE TABLE Data (\"序号\" INTEGER, \"单位名称\" CHAR(40) ENCRYPTED WITH '口令2015')",
                   [](korvax::components::TKORVAXTable& table) {
                     for (int i = 0; i < 7; ++i) {
                       table.Append();
                       table.Fields()[0]->SetAsInteger((i * 37) % 11);
                       table.Fields()[1]->SetAsString(platform::Utf8ToAnsi("第" + std::to_string(i) + "单位"));
                       table.Post();
                     }
                   });
  DefaultKORVAXSession()->RemoveAllPasswords();
  korvax::components::InstallComponentDialogs();
  const std::string file = Out("locked.pwqdata");
  struct Case {
    const char* name;
    bool give;  // the password typed and OK, or Cancel
    std::vector<std::string> shown;
    std::size_t rows;
  };
  const Case cases[] = {
      {"the password given", true, {kMsgDone}, 7},
      {"cancelled over the complete export", false,
       {kMsgDone, std::string(kMsgSetsIncomplete) + "\n套表6（中央党群(6.中央离退休表)）：KORVAX Engine Error # 10498 "
                  "Insufficient rights to the table 'Data', a password is required，未写入任何数据"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DefaultKORVAXSession()->RemoveAllPasswords();
    Tfrm_Main window;
    window.show();
    int asked = 0;
    const std::vector<std::string> shown = ClickCreate(window, data, file, [&](QDialog& dialog) {
      auto* d = dynamic_cast<TKORVAXPasswordDialog*>(&dialog);
      if (d == nullptr) {
        dialog.reject();
        return;
      }
      ++asked;
      if (!c.give) {
        d->CancelButton->click();
        return;
      }
      // "口令" as an input method commits it, "2015" from the keyboard.
      QInputMethodEvent commit;
      commit.setCommitString(QStringLiteral("口令"));
      QApplication::sendEvent(d->Edit, &commit);
      QTest::keyClicks(d->Edit, "2015");
      QTest::keyClick(d->Edit, Qt::Key_Return);
    });
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(window.LastReport().target, file);
    EXPECT_EQ(jet::Database(file, false).ReadRows("Data6").size(), c.rows);
    // The session holds the password given, with which the source is read.
    if (c.give) ExpectSetCopied(file, data, "6", kAll);
  }
  korvax::components::SetPasswordDialog(nullptr);
  DefaultKORVAXSession()->RemoveAllPasswords();
}

// A set whose blob file is missing ends with a message that names the file
// with one kind of path separator.
TEST_F(ExportWindowTest, MessagesNameTableFilesWithOneSeparator) {
  const std::string data = Data("DATA");
  fs::remove(data + "/7/Data.BLB");
  const std::string file = Out("x.pwqdata");
  Tfrm_Main window;
  window.show();
  const std::vector<std::string> shown = ClickCreate(window, data, file);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_NE(shown[1].find("套表7"), std::string::npos) << shown[1];
  EXPECT_NE(shown[1].find(data + "/7/Data.BLB"), std::string::npos) << shown[1];
  EXPECT_EQ(shown[1].find('\\'), std::string::npos) << shown[1];
}

TEST_F(ExportWindowTest, MemoMarkerBytesLoseOnlyTheirFirstPair) {
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"a\xFF\xFE" "b\xFF\xFE", "a##b" + platform::AnsiToUtf8("\xFF\xFE")},
      {"\xFF\xFE", "##"},
      {"plain", "plain"},
      {"\xD6\xD0\xCE\xC4", "中文"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MemoTextForTarget(c.bytes), c.text);
}

TEST_F(ExportWindowTest, GuidStringsAreFreshAndFormed) {
  const std::string a = CDataOperate::NewGuidString();
  const std::string b = CDataOperate::NewGuidString();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23)
      EXPECT_EQ(a[i], '-');
    else
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(a[i])) && !std::islower(static_cast<unsigned char>(a[i])));
  }
}

}  // namespace
}  // namespace exportapp
