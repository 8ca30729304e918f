// zevBiometrics: the one header an application includes. It reaches every public header of the
// library (a test checks that none is left out).
#pragma once

#include "client/zevBiometrics_WinBio_Client.h"
#include "common/zevBiometrics_Classes.h"
#include "common/zevBiometrics_Messages.h"
#include "common/zevBiometrics_Utils.h"
#include "facial/zevBiometrics_Facial_LogLines.h"
#include "facial/zevBiometrics_WinBio_Facial.h"
#include "storage/zevBiometrics_Storage_Options.h"
#include "storage/zevBiometrics_WinBio_SensorKey.h"
#include "storage/zevBiometrics_WinBio_Storage.h"
#include "storage/zevBiometrics_WinBio_Storage_File.h"
#include "winbio/zevBiometrics_WinBio.h"
#include "winbio/zevBiometrics_WinBio_Api.h"
#include "winbio/zevBiometrics_WinBio_Functions.h"
#include "winbio/zevBiometrics_WinBio_Registry.h"
#include "winbio/zevBiometrics_WinBio_Types.h"
