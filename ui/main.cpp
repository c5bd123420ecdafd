// Program start: the main window, then the progress and About windows, both
// hidden; the program ends when the main window closes.
#include <QApplication>

#include "ui/auxiliary/progress.h"
#include "ui/auxiliary/uabout.h"
#include "ui/unit1.h"

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);

  ui::TFUpdate FUpdate;
  ui::TFprogress Fprogress;
  ui::TFAbout FAbout(&FUpdate);
  FUpdate.SetAuxiliaryWindows(&FAbout, &Fprogress);

  FUpdate.show();
  return application.exec();
}
