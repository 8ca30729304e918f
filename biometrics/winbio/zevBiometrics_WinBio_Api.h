// The 52 functions of the biometric framework's client library as function-pointer types,
// TWinBio<Name> for WinBio<Name>, with the framework's exact signatures and calling convention.
#pragma once

#include "winbio/zevBiometrics_WinBio_Types.h"

namespace zev {

using TWinBioEnumServiceProviders = HRESULT(ZEV_WINAPI*)(WINBIO_BIOMETRIC_TYPE Factor,
                                                         WINBIO_BSP_SCHEMA** BspSchemaArray,
                                                         SIZE_T* BspCount);
using TWinBioEnumBiometricUnits = HRESULT(ZEV_WINAPI*)(WINBIO_BIOMETRIC_TYPE Factor,
                                                       WINBIO_UNIT_SCHEMA** UnitSchemaArray,
                                                       SIZE_T* UnitCount);
using TWinBioEnumDatabases = HRESULT(ZEV_WINAPI*)(WINBIO_BIOMETRIC_TYPE Factor,
                                                  WINBIO_STORAGE_SCHEMA** StorageSchemaArray,
                                                  SIZE_T* StorageCount);
using TWinBioAsyncOpenFramework = HRESULT(ZEV_WINAPI*)(
    WINBIO_ASYNC_NOTIFICATION_METHOD NotificationMethod, HWND TargetWindow, UINT MessageCode,
    PWINBIO_ASYNC_COMPLETION_CALLBACK CallbackRoutine, PVOID UserData, BOOL AsynchronousOpen,
    WINBIO_FRAMEWORK_HANDLE* FrameworkHandle);
using TWinBioCloseFramework = HRESULT(ZEV_WINAPI*)(WINBIO_FRAMEWORK_HANDLE FrameworkHandle);
using TWinBioAsyncEnumServiceProviders =
    HRESULT(ZEV_WINAPI*)(WINBIO_FRAMEWORK_HANDLE FrameworkHandle, WINBIO_BIOMETRIC_TYPE Factor);
using TWinBioAsyncEnumBiometricUnits = HRESULT(ZEV_WINAPI*)(WINBIO_FRAMEWORK_HANDLE FrameworkHandle,
                                                            WINBIO_BIOMETRIC_TYPE Factor);
using TWinBioAsyncEnumDatabases = HRESULT(ZEV_WINAPI*)(WINBIO_FRAMEWORK_HANDLE FrameworkHandle,
                                                       WINBIO_BIOMETRIC_TYPE Factor);
using TWinBioAsyncMonitorFrameworkChanges = HRESULT(ZEV_WINAPI*)(
    WINBIO_FRAMEWORK_HANDLE FrameworkHandle, WINBIO_FRAMEWORK_CHANGE_TYPE ChangeTypes);
using TWinBioOpenSession = HRESULT(ZEV_WINAPI*)(WINBIO_BIOMETRIC_TYPE Factor,
                                                WINBIO_POOL_TYPE PoolType,
                                                WINBIO_SESSION_FLAGS Flags,
                                                WINBIO_UNIT_ID* UnitArray, SIZE_T UnitCount,
                                                GUID* DatabaseId,
                                                WINBIO_SESSION_HANDLE* SessionHandle);
using TWinBioAsyncOpenSession = HRESULT(ZEV_WINAPI*)(
    WINBIO_BIOMETRIC_TYPE Factor, WINBIO_POOL_TYPE PoolType, WINBIO_SESSION_FLAGS Flags,
    WINBIO_UNIT_ID* UnitArray, SIZE_T UnitCount, GUID* DatabaseId,
    WINBIO_ASYNC_NOTIFICATION_METHOD NotificationMethod, HWND TargetWindow, UINT MessageCode,
    PWINBIO_ASYNC_COMPLETION_CALLBACK CallbackRoutine, PVOID UserData, BOOL AsynchronousOpen,
    WINBIO_SESSION_HANDLE* SessionHandle);
using TWinBioCloseSession = HRESULT(ZEV_WINAPI*)(WINBIO_SESSION_HANDLE SessionHandle);
using TWinBioVerify = HRESULT(ZEV_WINAPI*)(WINBIO_SESSION_HANDLE SessionHandle,
                                           WINBIO_IDENTITY* Identity,
                                           WINBIO_BIOMETRIC_SUBTYPE SubFactor,
                                           WINBIO_UNIT_ID* UnitId, BOOLEAN* Match,
                                           WINBIO_REJECT_DETAIL* RejectDetail);
using TWinBioVerifyWithCallback = HRESULT(ZEV_WINAPI*)(WINBIO_SESSION_HANDLE SessionHandle,
                                                       WINBIO_IDENTITY* Identity,
                                                       WINBIO_BIOMETRIC_SUBTYPE SubFactor,
                                                       PWINBIO_VERIFY_CALLBACK VerifyCallback,
                                                       PVOID VerifyCallbackContext);
using TWinBioIdentify = HRESULT(ZEV_WINAPI*)(WINBIO_SESSION_HANDLE SessionHandle,
                                             WINBIO_UNIT_ID* UnitId, WINBIO_IDENTITY* Identity,
                                             WINBIO_BIOMETRIC_SUBTYPE* SubFactor,
                                             WINBIO_REJECT_DETAIL* RejectDetail);
using TWinBioIdentifyWithCallback = HRESULT(ZEV_WINAPI*)(WINBIO_SESSION_HANDLE SessionHandle,
                                                         PWINBIO_IDENTIFY_CALLBACK IdentifyCallback,
                                                         PVOID IdentifyCallbackContext);
using TWinBioWait = HRESULT(ZEV_WINAPI*)(WINBIO_SESSION_HANDLE SessionHandle);
using TWinBioCancel = HRESULT(ZEV_WINAPI*)(WINBIO_SESSION_HANDLE SessionHandle);
using TWinBioLocateSensor = HRESULT(ZEV_WINAPI*)(WINBIO_SESSION_HANDLE SessionHandle,
                                                 WINBIO_UNIT_ID* UnitId);
using TWinBioLocateSensorWithCallback = HRESULT(ZEV_WINAPI*)(
    WINBIO_SESSION_HANDLE SessionHandle, PWINBIO_LOCATE_SENSOR_CALLBACK LocateCallback,
    PVOID LocateCallbackContext);
using TWinBioEnrollBegin = HRESULT(ZEV_WINAPI*)(WINBIO_SESSION_HANDLE SessionHandle,
                                                WINBIO_BIOMETRIC_SUBTYPE SubFactor,
                                                WINBIO_UNIT_ID UnitId);
using TWinBioEnrollSelect = HRESULT(ZEV_WINAPI*)(WINBIO_SESSION_HANDLE SessionHandle,
                                                 ULONGLONG SelectorValue);
using TWinBioEnrollCapture = HRESULT(ZEV_WINAPI*)(WINBIO_SESSION_HANDLE SessionHandle,
                                                  WINBIO_REJECT_DETAIL* RejectDetail);
using TWinBioEnrollCaptureWithCallback = HRESULT(ZEV_WINAPI*)(
    WINBIO_SESSION_HANDLE SessionHandle, PWINBIO_ENROLL_CAPTURE_CALLBACK EnrollCallback,
    PVOID EnrollCallbackContext);
using TWinBioEnrollCommit = HRESULT(ZEV_WINAPI*)(WINBIO_SESSION_HANDLE SessionHandle,
                                                 WINBIO_IDENTITY* Identity, BOOLEAN* IsNewTemplate);
using TWinBioEnrollDiscard = HRESULT(ZEV_WINAPI*)(WINBIO_SESSION_HANDLE SessionHandle);
using TWinBioEnumEnrollments = HRESULT(ZEV_WINAPI*)(WINBIO_SESSION_HANDLE SessionHandle,
                                                    WINBIO_UNIT_ID UnitId,
                                                    WINBIO_IDENTITY* Identity,
                                                    WINBIO_BIOMETRIC_SUBTYPE** SubFactorArray,
                                                    SIZE_T* SubFactorCount);
using TWinBioRegisterEventMonitor = HRESULT(ZEV_WINAPI*)(WINBIO_SESSION_HANDLE SessionHandle,
                                                         WINBIO_EVENT_TYPE EventMask,
                                                         PWINBIO_EVENT_CALLBACK EventCallback,
                                                         PVOID EventCallbackContext);
using TWinBioUnregisterEventMonitor = HRESULT(ZEV_WINAPI*)(WINBIO_SESSION_HANDLE SessionHandle);
using TWinBioMonitorPresence = HRESULT(ZEV_WINAPI*)(WINBIO_SESSION_HANDLE SessionHandle,
                                                    WINBIO_UNIT_ID UnitId);
using TWinBioCaptureSample = HRESULT(ZEV_WINAPI*)(WINBIO_SESSION_HANDLE SessionHandle,
                                                  WINBIO_BIR_PURPOSE Purpose,
                                                  WINBIO_BIR_DATA_FLAGS Flags,
                                                  WINBIO_UNIT_ID* UnitId, PWINBIO_BIR* Sample,
                                                  SIZE_T* SampleSize,
                                                  WINBIO_REJECT_DETAIL* RejectDetail);
using TWinBioCaptureSampleWithCallback = HRESULT(ZEV_WINAPI*)(
    WINBIO_SESSION_HANDLE SessionHandle, WINBIO_BIR_PURPOSE Purpose, WINBIO_BIR_DATA_FLAGS Flags,
    PWINBIO_CAPTURE_CALLBACK CaptureCallback, PVOID CaptureCallbackContext);
using TWinBioDeleteTemplate = HRESULT(ZEV_WINAPI*)(WINBIO_SESSION_HANDLE SessionHandle,
                                                   WINBIO_UNIT_ID UnitId, WINBIO_IDENTITY* Identity,
                                                   WINBIO_BIOMETRIC_SUBTYPE SubFactor);
using TWinBioLockUnit = HRESULT(ZEV_WINAPI*)(WINBIO_SESSION_HANDLE SessionHandle,
                                             WINBIO_UNIT_ID UnitId);
using TWinBioUnlockUnit = HRESULT(ZEV_WINAPI*)(WINBIO_SESSION_HANDLE SessionHandle,
                                               WINBIO_UNIT_ID UnitId);
using TWinBioControlUnit = HRESULT(ZEV_WINAPI*)(WINBIO_SESSION_HANDLE SessionHandle,
                                                WINBIO_UNIT_ID UnitId, WINBIO_COMPONENT Component,
                                                ULONG ControlCode, PUCHAR SendBuffer,
                                                SIZE_T SendBufferSize, PUCHAR ReceiveBuffer,
                                                SIZE_T ReceiveBufferSize, SIZE_T* ReceiveDataSize,
                                                ULONG* OperationStatus);
using TWinBioControlUnitPrivileged = HRESULT(ZEV_WINAPI*)(
    WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID UnitId, WINBIO_COMPONENT Component,
    ULONG ControlCode, PUCHAR SendBuffer, SIZE_T SendBufferSize, PUCHAR ReceiveBuffer,
    SIZE_T ReceiveBufferSize, SIZE_T* ReceiveDataSize, ULONG* OperationStatus);
using TWinBioGetProperty = HRESULT(ZEV_WINAPI*)(WINBIO_SESSION_HANDLE SessionHandle,
                                                WINBIO_PROPERTY_TYPE PropertyType,
                                                WINBIO_PROPERTY_ID PropertyId,
                                                WINBIO_UNIT_ID UnitId, WINBIO_IDENTITY* Identity,
                                                WINBIO_BIOMETRIC_SUBTYPE SubFactor,
                                                PVOID* PropertyBuffer, SIZE_T* PropertyBufferSize);
using TWinBioSetProperty = HRESULT(ZEV_WINAPI*)(WINBIO_SESSION_HANDLE SessionHandle,
                                                WINBIO_PROPERTY_TYPE PropertyType,
                                                WINBIO_PROPERTY_ID PropertyId,
                                                WINBIO_UNIT_ID UnitId, WINBIO_IDENTITY* Identity,
                                                WINBIO_BIOMETRIC_SUBTYPE SubFactor,
                                                PVOID PropertyBuffer, SIZE_T PropertyBufferSize);
using TWinBioFree = HRESULT(ZEV_WINAPI*)(PVOID Address);
using TWinBioSetCredential = HRESULT(ZEV_WINAPI*)(WINBIO_CREDENTIAL_TYPE Type, PUCHAR Credential,
                                                  SIZE_T CredentialSize,
                                                  WINBIO_CREDENTIAL_FORMAT Format);
using TWinBioRemoveCredential = HRESULT(ZEV_WINAPI*)(WINBIO_IDENTITY Identity,
                                                     WINBIO_CREDENTIAL_TYPE Type);
using TWinBioRemoveAllCredentials = HRESULT(ZEV_WINAPI*)();
using TWinBioRemoveAllDomainCredentials = HRESULT(ZEV_WINAPI*)();
using TWinBioGetCredentialState = HRESULT(ZEV_WINAPI*)(WINBIO_IDENTITY Identity,
                                                       WINBIO_CREDENTIAL_TYPE Type,
                                                       WINBIO_CREDENTIAL_STATE* CredentialState);
using TWinBioLogonIdentifiedUser = HRESULT(ZEV_WINAPI*)(WINBIO_SESSION_HANDLE SessionHandle);
using TWinBioGetEnrolledFactors = HRESULT(ZEV_WINAPI*)(WINBIO_IDENTITY* AccountOwner,
                                                       WINBIO_BIOMETRIC_TYPE* EnrolledFactors);
using TWinBioGetEnabledSetting = void(ZEV_WINAPI*)(BOOLEAN* Value,
                                                   PWINBIO_SETTING_SOURCE_TYPE Source);
using TWinBioGetLogonSetting = void(ZEV_WINAPI*)(BOOLEAN* Value,
                                                 PWINBIO_SETTING_SOURCE_TYPE Source);
using TWinBioGetDomainLogonSetting = void(ZEV_WINAPI*)(BOOLEAN* Value,
                                                       PWINBIO_SETTING_SOURCE_TYPE Source);
using TWinBioAcquireFocus = HRESULT(ZEV_WINAPI*)();
using TWinBioReleaseFocus = HRESULT(ZEV_WINAPI*)();

}  // namespace zev
