// prj_Tovra2015_pwqdata: the export window.  No command line is read.
#include <QApplication>

#include "components/components_module.h"
#include "engine/table/operations/engine_start.h"
#include "main_window.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("prj_Tovra2015_pwqdata"));
  korvax::InitializeTableEngine();
  korvax::components::InitializeDatasetComponents();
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
