// prj_Tovra2015_pwqdata: the export window.  No command line is read.
#include <QApplication>
#include <QMessageBox>

#include "classlib/dataset.h"

#include "components/components_module.h"
#include "engine/table/operations/engine_start.h"
#include "main_window.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("prj_Tovra2015_pwqdata"));
  // Qt's dialogs and buttons in Chinese, as on the system the program was
  // made for; without the translation they stay English.
  exportapp::InstallQtChineseTranslation();
  korvax::InitializeTableEngine();
  korvax::components::InitializeDatasetComponents();
  // A failure in a dialog's button (a password the code page cannot hold)
  // is shown over the dialog, which stays open.
  classlib::SetApplicationExceptionHandler([](classlib::TComponent*, const std::exception& e) {
    const std::string text = exportapp::ExceptionText(e);
    QMessageBox::critical(QApplication::activeModalWidget(), QString(),
                          QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  });
  int code = 0;
  {
    exportapp::Tfrm_Main window;
    window.show();
    code = QApplication::exec();
  }
  korvax::components::FinalizeDatasetComponents();
  korvax::FinalizeTableEngine();
  return code;
}
