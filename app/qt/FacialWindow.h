// The Qt view of zevFacial's main window: every control at its design place and size, and
// the form that does the work.
#pragma once

#include <QPixmap>
#include <QString>
#include <QWidget>
#include <memory>
#include <string>

#include "FFacial.h"

class QApplication;
class QFrame;
class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;

namespace zev::qt {

// The application's name, version and style, before the window is made.
void PrepareApplication(QApplication& aApplication);

// The window's own branding picture, painted here: a face in a scanning frame.
[[nodiscard]] QPixmap BrandingPicture(const QSize& aSize);

class TFacialWindow final : public QWidget, public IFacialView {
    Q_OBJECT

public:
    explicit TFacialWindow(QWidget* aParent = nullptr);
    ~TFacialWindow() override;

    [[nodiscard]] TFRMFacial& Form() noexcept { return *FForm; }
    [[nodiscard]] QPushButton* Button(TFacialButton aButton) const noexcept;
    [[nodiscard]] QPlainTextEdit* Log() const noexcept { return memoLog; }
    [[nodiscard]] QLabel* StatusLabel() const noexcept { return lblLog; }
    [[nodiscard]] bool Painted() const noexcept { return FPainted; }

    void SetButtonEnabled(TFacialButton aButton, bool aEnabled) override;
    void AppendLog(const std::string& aLine) override;
    void SetStatus(const std::string& aText, TColor aColor) override;
    void ShowMessage(const std::string& aText) override;
    void ProcessMessages() override;

signals:
    void logAppended(const QString& aLine);
    // Before the box is run; the box is the active modal widget then.
    void messageShown(const QString& aText);
    void firstPainted();

protected:
    void paintEvent(QPaintEvent* aEvent) override;
    void showEvent(QShowEvent* aEvent) override;

private:
    void CentreOnScreen();
    void CreateControls();
    void FormCreate();

    QFrame* pnlLeft = nullptr;
    QLabel* Image1 = nullptr;
    QLabel* Label6 = nullptr;
    QLabel* Label10 = nullptr;
    QLabel* Label11 = nullptr;
    QFrame* Panel2 = nullptr;
    QFrame* Panel1 = nullptr;
    QTabWidget* PageControl1 = nullptr;
    QWidget* tabStart = nullptr;
    QGroupBox* groupMonitorPresence = nullptr;
    QLabel* Label8 = nullptr;
    QPushButton* btnStartMonitorPresence = nullptr;
    QPushButton* btnStopMonitorPresence = nullptr;
    QGroupBox* GroupBox1 = nullptr;
    QLabel* Label1 = nullptr;
    QPushButton* btnFacialRecognize = nullptr;
    QLabel* Label2 = nullptr;
    QPushButton* btnFacialIdentify = nullptr;
    QLabel* lblLog = nullptr;
    QFrame* pnlLog = nullptr;
    QPlainTextEdit* memoLog = nullptr;

    bool FShown = false;
    bool FPainted = false;
    std::unique_ptr<TFRMFacial> FForm;
};

}  // namespace zev::qt
