// zevbio: the facial demo's flows on the command line, writing the demo's log lines.
#include <zevBiometrics/platform/console.h>
#include "zevbio_cli.h"

int main(int argc, char** argv) {
    return zev::ZevbioMain(zev::platform::ProgramArguments(argc, argv));
}
