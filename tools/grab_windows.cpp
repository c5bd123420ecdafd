// Saves pictures for the documentation into a folder (tools/screenshots.sh
// runs it under Xvfb, and its Windows build under Wine:
// tools/screenshots-windows.sh): the main window, the About window, and
// given a simulated adapter's port and the doctor's output, an update in
// progress and the doctor's output as a terminal shows it. It says which
// font stands in for the window's face.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTimer>
#include <cstdio>
#include <string>
#include <vector>

#include "ui/auxiliary/uabout.h"
#include "ui/unit1.h"

namespace {

// Pictures of the Windows build carry a suffix, beside the Linux ones.
#ifdef _WIN32
const QString kSuffix = QStringLiteral("-windows");
#else
const QString kSuffix;
#endif

bool Save(QWidget& widget, const QDir& folder, const char* name) {
  return widget.grab().save(folder.filePath(QString::fromLatin1(name) + kSuffix + ".png"));
}

// Connects to `port`, starts the update and saves the window once the
// write is a third done; then disconnects, which ends the update.
bool GrabUpdate(const std::string& port, const QDir& folder) {
  ui::TFUpdate window([port] { return std::vector<std::string>{port}; });
  window.show();
  window.Button2Click();
  if (window.Connected != 1) return false;
  bool saved = false;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, &window, [&] {
    if (window.Label22->text() != QStringLiteral("Write Firmware") || window.GPB->value() < 33) {
      return;
    }
    watch.stop();
    saved = Save(window, folder, "update");
    window.Button2Click();
  });
  watch.start(100);
  window.Button6Click();
  return saved;
}

// The doctor's output in a terminal's colours, below its command line.
bool GrabDoctor(const QString& command, const QString& outputFile, const QDir& folder) {
  QFile output(outputFile);
  if (!output.open(QIODevice::ReadOnly)) return false;
  QPlainTextEdit terminal;
  terminal.setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  terminal.setStyleSheet(
      QStringLiteral("QPlainTextEdit { background: #1e1e1e; color: #d0d0d0; border: none; }"));
  terminal.setLineWrapMode(QPlainTextEdit::NoWrap);
  terminal.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  terminal.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  const QString text = QStringLiteral("$ ") + command + QStringLiteral("\n") +
                       QString::fromUtf8(output.readAll()) + QStringLiteral("$ ");
  terminal.setPlainText(text);
  const QFontMetrics metrics(terminal.font());
  int width = 0;
  for (const QString& line : text.split(QLatin1Char('\n'))) {
    width = std::max(width, metrics.horizontalAdvance(line));
  }
  terminal.resize(width + 24, metrics.lineSpacing() * (text.count(QLatin1Char('\n')) + 1) + 24);
  terminal.show();
  QApplication::processEvents();
  return Save(terminal, folder, "doctor");
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  if (argc != 2 && argc != 5) {
    std::fprintf(stderr, "usage: %s FOLDER [PORT DOCTOR_COMMAND DOCTOR_OUTPUT]\n", argv[0]);
    return 2;
  }
  const QDir folder(QString::fromLocal8Bit(argv[1]));

  // A fixed port list, so the picture does not depend on the machine.
#ifdef _WIN32
  const std::vector<std::string> ports{"COM3", "COM4"};
#else
  const std::vector<std::string> ports{"ttyUSB0", "ttyUSB1"};
#endif
  ui::TFUpdate window([&] { return ports; });
  ui::TFAbout about(&window);
  window.show();
  about.show();
  QApplication::processEvents();

  std::printf("font: %s, asked for %s\n", qPrintable(QFontInfo(window.font()).family()),
              qPrintable(window.font().family()));
  bool saved = Save(window, folder, "main-window") && Save(about, folder, "about");
  if (argc == 5) {
    saved = saved && GrabUpdate(argv[2], folder) &&
            GrabDoctor(QString::fromLocal8Bit(argv[3]), QString::fromLocal8Bit(argv[4]), folder);
  }
  if (!saved) {
    std::fprintf(stderr, "cannot take or write the pictures into %s\n", argv[1]);
    return 1;
  }
  return 0;
}
