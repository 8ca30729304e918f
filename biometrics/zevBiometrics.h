// zevBiometrics: the one header an application includes. It reaches every public header of the
// library (a test checks that none is left out).
#pragma once

#include <zevBiometrics/client/zevBiometrics_WinBio_Client.h>
#include <zevBiometrics/common/zevBiometrics_Classes.h>
#include <zevBiometrics/common/zevBiometrics_Messages.h>
#include <zevBiometrics/common/zevBiometrics_Utils.h>
#include <zevBiometrics/facial/zevBiometrics_Facial_LogLines.h>
#include <zevBiometrics/facial/zevBiometrics_WinBio_Facial.h>
#include <zevBiometrics/storage/zevBiometrics_Storage_Options.h>
#include <zevBiometrics/storage/zevBiometrics_WinBio_SensorKey.h>
#include <zevBiometrics/storage/zevBiometrics_WinBio_Storage.h>
#include <zevBiometrics/storage/zevBiometrics_WinBio_Storage_File.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio_Api.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio_Functions.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio_Registry.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio_Types.h>
