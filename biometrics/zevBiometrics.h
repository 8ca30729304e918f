// zevBiometrics: the one header an application includes.
#pragma once

#include "common/zevBiometrics_Classes.h"
#include "common/zevBiometrics_Messages.h"
#include "common/zevBiometrics_Utils.h"
#include "facial/zevBiometrics_WinBio_Facial.h"
#include "winbio/zevBiometrics_WinBio.h"
#include "winbio/zevBiometrics_WinBio_Types.h"
