/*
 * Builds the window at fixed pixel positions, draws its picture in code and acts as the view that
 * the form writes to. A click goes to the form's ButtonClick; what the form has to show comes back
 * through the view methods, which change the controls and announce log lines and message boxes as
 * signals. The controls have to exist before the form, whose constructor sets the buttons' state,
 * and the form has to go before them.
 */
#include "FacialWindow.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLinearGradient>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStringList>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>

#include <zevBiometrics/common/zevBiometrics_Version.h>

namespace zev::qt {

namespace {

// The design's metrics: the window's client area and the margins of aligned panels.
constexpr int kClientWidth = 1056;
constexpr int kClientHeight = 683;
constexpr int kMargin = 3;
constexpr int kBevel = 1;

const QColor kButtonFace(0xF0, 0xF0, 0xF0);

// Tahoma where it is installed; else DejaVu Sans narrowed to about Tahoma's width (its
// condensed face where that is installed).
QFont DesignFont(int aPixelHeight, bool aBold = false) {
    QFont font;
    if (QFontDatabase::hasFamily(QStringLiteral("Tahoma"))) {
        font.setFamilies({QStringLiteral("Tahoma")});
    } else {
        font.setFamilies({QStringLiteral("DejaVu Sans"), QStringLiteral("Sans Serif")});
        font.setStretch(QFont::SemiCondensed);
    }
    // Pixels rather than points, so that the text keeps its proportion to the fixed layout
    // whatever the screen's resolution setting.
    font.setPixelSize(aPixelHeight);
    font.setBold(aBold);
    return font;
}

// The bevel is drawn inside aGeometry, so children start at least kBevel from the edge.
QFrame* Panel(QWidget* aParent, const QRect& aGeometry) {
    auto* panel = new QFrame(aParent);
    panel->setFrameStyle(QFrame::Panel | QFrame::Raised);
    panel->setLineWidth(kBevel);
    panel->setGeometry(aGeometry);
    return panel;
}

QLabel* Label(QWidget* aParent, const QString& aText, int aLeft, int aTop) {
    auto* label = new QLabel(aText, aParent);
    label->move(aLeft, aTop);
    // Fits the label to the font it has now; whoever sets another font must fit it again.
    label->adjustSize();
    return label;
}

// A wrapping label of fixed width, as high as its text needs.
QLabel* WrappingLabel(QWidget* aParent, const QString& aText, int aLeft, int aTop, int aWidth) {
    auto* label = new QLabel(aText, aParent);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Measured with the wrap already on and the font inherited from the parent; measured without
    // the wrap, the text would count as one line.
    label->setGeometry(aLeft, aTop, aWidth, label->heightForWidth(aWidth));
    return label;
}

QPushButton* MakeButton(QWidget* aParent, const QString& aCaption, int aLeft, int aTop) {
    auto* button = new QPushButton(aCaption, aParent);
    button->setGeometry(aLeft, aTop, 75, 25);
    return button;
}

void SetTextColor(QWidget* aWidget, const QColor& aColor) {
    QPalette palette = aWidget->palette();
    palette.setColor(QPalette::WindowText, aColor);
    aWidget->setPalette(palette);
}

QString Text(const char* aText) {
    return QString::fromUtf8(aText);
}

}  // namespace

void PrepareApplication(QApplication& aApplication) {
    // ShowMessage takes the title of its box from this name.
    aApplication.setApplicationName(QStringLiteral("zevFacial"));
    aApplication.setApplicationVersion(QStringLiteral(ZEVBIOMETRICS_VERSION));
    // The same look on every desktop, close to the design's flat controls.
    QApplication::setStyle(QStringLiteral("Fusion"));
}

// The measures are shares of the size, apart from the one-pixel edge, so the picture scales. The
// numbers in the comments below are for 250 by 256, the size CreateControls asks for.
QPixmap BrandingPicture(const QSize& aSize) {
    QPixmap picture(aSize);
    // A new pixmap has undefined content. The fill also keeps the corners outside the rounded box
    // clear, so the panel shows through.
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box(0, 0, aSize.width(), aSize.height());
    const double w = box.width();
    const double h = box.height();

    QLinearGradient background(box.topLeft(), box.bottomRight());
    background.setColorAt(0.0, QColor(0x0B, 0x3D, 0x91));
    background.setColorAt(1.0, QColor(0x16, 0x9C, 0xA6));
    painter.setPen(Qt::NoPen);
    painter.setBrush(background);
    painter.drawRoundedRect(box.adjusted(1, 1, -1, -1), w * 0.12, h * 0.12);

    // The scanning frame: four corner brackets.
    QPen bracket(QColor(0x9F, 0xF6, 0xFF), w * 0.035, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(bracket);
    painter.setBrush(Qt::NoBrush);
    // Taken from the width in both directions, to be equal on all sides: 35 pixels, so the frame
    // runs from (35, 35) to (215, 221).
    const double inset = w * 0.14;
    const double arm = w * 0.16;
    const QRectF frame = box.adjusted(inset, inset, -inset, -inset);
    for (const QPointF& corner :
         {frame.topLeft(), frame.topRight(), frame.bottomLeft(), frame.bottomRight()}) {
        // Turns the arms inwards: a left corner at x 35 lies before the centre at 125 and gets
        // +40, a right one at 215 gets -40. The vertical arms work alike.
        const double dx = corner.x() < box.center().x() ? arm : -arm;
        const double dy = corner.y() < box.center().y() ? arm : -arm;
        painter.drawLine(corner, corner + QPointF(dx, 0));
        painter.drawLine(corner, corner + QPointF(0, dy));
    }

    // The face.
    painter.setPen(QPen(Qt::white, w * 0.03));
    // The brush is still off, so the gradient shows through the outline. It is on for the eyes
    // only; left on, it would fill the mouth's curve.
    const QRectF face(w * 0.31, h * 0.25, w * 0.38, h * 0.48);
    painter.drawEllipse(face);
    painter.setBrush(Qt::white);
    // A diameter, while drawEllipse takes radii around the centre, hence the halves: 12.5 gives
    // 6.25.
    const double eye = w * 0.05;
    painter.drawEllipse(
        QPointF(face.left() + face.width() * 0.32, face.top() + face.height() * 0.4), eye / 2,
        eye / 2);
    painter.drawEllipse(
        QPointF(face.left() + face.width() * 0.68, face.top() + face.height() * 0.4), eye / 2,
        eye / 2);
    painter.setBrush(Qt::NoBrush);
    QPainterPath mouth;
    mouth.moveTo(face.left() + face.width() * 0.3, face.top() + face.height() * 0.68);
    // The control point lies below the ends, as y grows downwards, which makes a smile. The curve
    // gets half way to it, to 0.75 of the face's height.
    mouth.quadTo(face.center().x(), face.top() + face.height() * 0.82,
                 face.left() + face.width() * 0.7, face.top() + face.height() * 0.68);
    painter.drawPath(mouth);

    // The scan line across the face.
    QPen scan(QColor(0x5C, 0xFF, 0x9D, 200), w * 0.02);
    painter.setPen(scan);
    // Drawn last and partly transparent, so the face stays visible beneath; it runs from x 45 to
    // 205, inside the frame.
    painter.drawLine(QPointF(frame.left() + w * 0.04, h * 0.55),
                     QPointF(frame.right() - w * 0.04, h * 0.55));
    return picture;
}

// CustomizeWindowHint drops the default title bar buttons, so the wanted ones are named;
// maximizing is left out, which suits the fixed size.
TFacialWindow::TFacialWindow(QWidget* aParent)
    : QWidget(aParent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                           Qt::WindowCloseButtonHint) {
    setObjectName(QStringLiteral("FRMFacial"));
    setWindowTitle(Text(kFacialCaption));
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, kButtonFace);
    palette.setColor(QPalette::Button, kButtonFace);
    setPalette(palette);
    setAutoFillBackground(true);
    // Set before the controls are made, because their labels inherit it and measure themselves at
    // once.
    setFont(DesignFont(11));
    setFixedSize(kClientWidth, kClientHeight);
    CreateControls();
    FormCreate();
    CentreOnScreen();
    FForm = std::make_unique<TFRMFacial>(*this);

    // Connected once FForm is set, as the lambdas use it without a test.
    connect(btnStartMonitorPresence, &QPushButton::clicked, this,
            [this] { FForm->ButtonClick(TFacialButton::StartMonitorPresence); });
    connect(btnStopMonitorPresence, &QPushButton::clicked, this,
            [this] { FForm->ButtonClick(TFacialButton::StopMonitorPresence); });
    connect(btnFacialRecognize, &QPushButton::clicked, this,
            [this] { FForm->ButtonClick(TFacialButton::FacialRecognize); });
    connect(btnFacialIdentify, &QPushButton::clicked, this,
            [this] { FForm->ButtonClick(TFacialButton::FacialIdentify); });
}

TFacialWindow::~TFacialWindow() {
    // The form and its component go while the controls it writes to are still there.
    FForm.reset();
}

void TFacialWindow::CreateControls() {
    // The branding, on the left.
    pnlLeft = Panel(this, QRect(0, 0, 137, kClientHeight));
    Image1 = new QLabel(pnlLeft);
    Image1->setGeometry(3, 3, 125, 128);
    Image1->setScaledContents(true);
    // Twice the label's 125 by 128; the label scales it down, which keeps the edges fine.
    Image1->setPixmap(BrandingPicture(QSize(250, 256)));
    Label6 = Label(pnlLeft, Text(kFacialBrandName), 14, 568);
    Label6->setFont(DesignFont(21, true));
    // The first fit used the inherited font; without this second one the larger text would be cut
    // off. The two labels below need the same.
    Label6->adjustSize();
    Label10 = Label(pnlLeft, Text(kFacialProductName), 14, 599);
    Label10->setFont(DesignFont(16, true));
    Label10->adjustSize();
    Label11 = Label(pnlLeft, Text(kFacialWebAddress), 14, 624);
    Label11->setFont(DesignFont(13));
    SetTextColor(Label11, Qt::blue);
    Label11->adjustSize();

    // Everything else fills the rest, inside the aligned panels' margins.
    const int left2 = 137 + kMargin;
    // left2 is 140, so the panel is 1056 - 140 - 3 = 913 wide and 683 - 6 = 677 high, and inner
    // becomes 913 - 2 - 6 = 905.
    Panel2 = Panel(
        this, QRect(left2, kMargin, kClientWidth - left2 - kMargin, kClientHeight - 2 * kMargin));
    const int inner = Panel2->width() - 2 * kBevel - 2 * kMargin;
    Panel1 = Panel(Panel2, QRect(kBevel + kMargin, kBevel + kMargin, inner, 365));

    PageControl1 = new QTabWidget(Panel1);
    PageControl1->setGeometry(kBevel, kBevel, Panel1->width() - 2 * kBevel, 320);
    // Made without a parent: addTab gives it to the tab widget, which then owns it.
    tabStart = new QWidget;
    tabStart->setObjectName(QStringLiteral("tabStart"));
    PageControl1->addTab(tabStart, Text(kFacialTabStart));
    PageControl1->setCurrentWidget(tabStart);

    groupMonitorPresence = new QGroupBox(Text(kFacialGroupMonitorPresence), tabStart);
    groupMonitorPresence->setGeometry(16, 19, 849, 105);
    Label8 = WrappingLabel(groupMonitorPresence, Text(kFacialMonitorPresenceText), 16, 23, 734);
    btnStartMonitorPresence = MakeButton(groupMonitorPresence, Text(kFacialStart), 24, 55);
    btnStopMonitorPresence = MakeButton(groupMonitorPresence, Text(kFacialStop), 142, 55);

    GroupBox1 = new QGroupBox(Text(kFacialGroupRecognition), tabStart);
    GroupBox1->setGeometry(16, 130, 849, 143);
    Label1 = WrappingLabel(GroupBox1, Text(kFacialRecognizeText), 120, 39, 511);
    btnFacialRecognize = MakeButton(GroupBox1, Text(kFacialRecognize), 24, 34);
    Label2 = WrappingLabel(GroupBox1, Text(kFacialIdentifyText), 120, 92, 550);
    btnFacialIdentify = MakeButton(GroupBox1, Text(kFacialIdentify), 24, 87);

    lblLog = new QLabel(Text(kFacialStatusStart), Panel1);
    lblLog->setFont(DesignFont(16, true));
    lblLog->setAlignment(Qt::AlignCenter);
    lblLog->move(21, 331);
    lblLog->adjustSize();

    // bottom() is the last row inside the rectangle, so the 1 leads to the row after it: 368 + 1 +
    // 6 = 375. The log panel gets 677 - 1 - 3 - 375 = 298 pixels, which leaves 4 below it, as
    // above Panel1.
    const int logTop = Panel1->geometry().bottom() + 1 + 2 * kMargin;
    pnlLog = Panel(Panel2, QRect(kBevel + kMargin, logTop, inner,
                                 Panel2->height() - kBevel - kMargin - logTop));
    memoLog = new QPlainTextEdit(pnlLog);
    memoLog->setGeometry(kBevel + kMargin, kBevel + kMargin,
                         pnlLog->width() - 2 * (kBevel + kMargin),
                         pnlLog->height() - 2 * (kBevel + kMargin));
    memoLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QPalette memoPalette = memoLog->palette();
    memoPalette.setColor(QPalette::Base, Qt::white);
    memoLog->setPalette(memoPalette);

    // Object names let findChild and style sheets reach the controls; tabStart already has its
    // own.
    const struct {
        QObject* Control;
        const char* Name;
    } names[] = {
        {pnlLeft, "pnlLeft"},
        {Image1, "Image1"},
        {Label6, "Label6"},
        {Label10, "Label10"},
        {Label11, "Label11"},
        {Panel2, "Panel2"},
        {Panel1, "Panel1"},
        {PageControl1, "PageControl1"},
        {groupMonitorPresence, "groupMonitorPresence"},
        {Label8, "Label8"},
        {btnStartMonitorPresence, "btnStartMonitorPresence"},
        {btnStopMonitorPresence, "btnStopMonitorPresence"},
        {GroupBox1, "GroupBox1"},
        {Label1, "Label1"},
        {btnFacialRecognize, "btnFacialRecognize"},
        {Label2, "Label2"},
        {btnFacialIdentify, "btnFacialIdentify"},
        {lblLog, "lblLog"},
        {pnlLog, "pnlLog"},
        {memoLog, "memoLog"},
    };
    for (const auto& entry : names) {
        entry.Control->setObjectName(QString::fromLatin1(entry.Name));
    }
}

// Needs PageControl1, so it follows CreateControls. The style sheet is set on the tab bar alone,
// and the page's controls keep the application's style.
void TFacialWindow::FormCreate() {
    // The one tab shrinks to a single pixel: the page shows without a tab to pick.
    PageControl1->tabBar()->setStyleSheet(
        QStringLiteral("QTabBar::tab { width: 1px; height: 1px; padding: 0px; margin: 0px; "
                       "border: 0px; }"));
}

QPushButton* TFacialWindow::Button(TFacialButton aButton) const noexcept {
    // Without a default the compiler can point out a missing case. SetButtonEnabled uses the
    // result without a test, so a new button needs its case here first.
    switch (aButton) {
        case TFacialButton::StartMonitorPresence:
            return btnStartMonitorPresence;
        case TFacialButton::StopMonitorPresence:
            return btnStopMonitorPresence;
        case TFacialButton::FacialRecognize:
            return btnFacialRecognize;
        case TFacialButton::FacialIdentify:
            return btnFacialIdentify;
    }
    return nullptr;
}

void TFacialWindow::SetButtonEnabled(TFacialButton aButton, bool aEnabled) {
    Button(aButton)->setEnabled(aEnabled);
}

void TFacialWindow::AppendLog(const std::string& aLine) {
    const QString line = QString::fromStdString(aLine);
    memoLog->appendPlainText(line);
    // Emitted after the append, so that a slot finds the line already in the log.
    emit logAppended(line);
}

void TFacialWindow::SetStatus(const std::string& aText, TColor aColor) {
    lblLog->setText(QString::fromStdString(aText));
    SetTextColor(lblLog, QColor(aColor.R, aColor.G, aColor.B));
    // The left edge stays and the width follows the new text; the old size would cut off a longer
    // one.
    lblLog->adjustSize();
}

void TFacialWindow::ShowMessage(const std::string& aText) {
    const QString text = QString::fromStdString(aText);
    QMessageBox box(QMessageBox::Critical, QApplication::applicationName(), text, QMessageBox::Ok,
                    this);
    // Emitted before exec, which returns only when the box is closed. Qt's events go on being
    // handled inside exec.
    emit messageShown(text);
    box.exec();
}

void TFacialWindow::ProcessMessages() {
    // This includes user input, so a waiting click may run its whole handler before the caller
    // goes on.
    QCoreApplication::processEvents();
}

void TFacialWindow::CentreOnScreen() {
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        // move places the frame's corner, so the frame is centred and not the client area. With
        // 1920 by 1040 available from (0, 0) and a frame of 1056 by 683, the corner lands at (432,
        // 178). Without a screen the window stays where it is.
        QRect frame(QPoint(0, 0), frameGeometry().size());
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

void TFacialWindow::showEvent(QShowEvent* aEvent) {
    QWidget::showEvent(aEvent);
    // The constructor could centre only the bare client size. Later shows skip this and leave the
    // window where the user moved it.
    if (!FShown) {
        // The frame's size is known now.
        FShown = true;
        CentreOnScreen();
    }
}

void TFacialWindow::paintEvent(QPaintEvent* aEvent) {
    QWidget::paintEvent(aEvent);
    // Later repaints emit nothing, so a listener hears of the first paint alone.
    if (!FPainted) {
        FPainted = true;
        emit firstPainted();
    }
}

}  // namespace zev::qt
