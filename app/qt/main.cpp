// zevFacial: one window that monitors presence at the facial sensor, recognizes and
// identifies faces. It reads no command line, configuration or file and writes no file.
#include <QApplication>

#include "FacialWindow.h"
#include "QtMessagePump.h"

int main(int argc, char* argv[]) {
    // Only the program's name reaches Qt: no option of the command line is read.
    int qtArgc = argc > 0 ? 1 : 0;
    char* qtArgv[] = {argc > 0 ? argv[0] : nullptr, nullptr};
    QApplication application(qtArgc, qtArgv);
    zev::qt::PrepareApplication(application);
    const zev::qt::TQtMessagePump pump;
    int result = 0;
    {
        zev::qt::TFacialWindow window;
        window.show();
        result = QApplication::exec();
    }
    return result;
}
