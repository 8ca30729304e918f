// zevBiometrics: the one header an application includes.
#pragma once

#include "common/zevBiometrics_Classes.h"
#include "common/zevBiometrics_Messages.h"
#include "common/zevBiometrics_Utils.h"
#include "winbio/zevBiometrics_WinBio.h"
#include "winbio/zevBiometrics_WinBio_Types.h"
