// The About window: the software's identity and the way to the maker's
// product page.
#pragma once

#include <QDialog>
#include <QUrl>

class QLabel;
class QShowEvent;

namespace ui {

class TLbButton;

// The maker's product page and mailbox; host and address are build settings.
QUrl ProductPageUrl();
QUrl MailUrl();

class TFAbout : public QDialog {
  Q_OBJECT

 public:
  explicit TFAbout(QWidget* parent = nullptr);

  // Opens the product page in the user's browser.
  void Label4Click();
  // Starts a message to the maker's mailbox in the user's mail program.
  void Label5Click();

  QLabel* Image2;
  QLabel* Label1;
  QLabel* Label2;
  QLabel* Label3;
  QLabel* Label8;
  QLabel* Label6;
  QLabel* Label9;
  QLabel* Label7;
  QLabel* Label10;
  TLbButton* LbButton1;
  QLabel* Label5;
  QLabel* Label4;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
};

}  // namespace ui
