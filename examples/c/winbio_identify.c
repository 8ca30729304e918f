/* winbio_identify: a plain C program that calls the biometric framework directly, as a
 * program of yours would, and a test of it without a sensor. Linked against winbio.dll
 * (on Windows through an import library made from winbio.def), it
 *   1. lists the facial units (WinBioEnumBiometricUnits),
 *   2. opens a synchronous session of the system pool (WinBioOpenSession),
 *   3. when the simulated service is there, makes the sensor see the current user
 *      (WinBioSimCommand "SAMPLE SELF") and then a stranger, and identifies twice
 *      (WinBioIdentify): the user's SID, then WINBIO_E_UNKNOWN_ID,
 *   4. closes the session, frees what it was handed (WinBioFree) and, on the simulated
 *      service, checks that nothing is left outstanding (WinBioSimQuery "STATS").
 * Exit status 0 when all of that went as the framework's documentation says. */
#ifdef _WIN32
#include <windows.h>
#else
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
typedef int32_t HRESULT;
typedef uint32_t ULONG;
typedef uint8_t UCHAR;
typedef size_t SIZE_T;
typedef struct {
    uint32_t Data1;
    uint16_t Data2, Data3;
    uint8_t Data4[8];
} GUID;
#define WINAPI
#endif
#include <stdio.h>
#include <string.h>

/* --- the framework's records and functions this program uses, as documented ----------- */

typedef ULONG WINBIO_UNIT_ID;
typedef ULONG WINBIO_SESSION_HANDLE;

typedef struct {
    ULONG Type;
    union {
        ULONG Null;
        ULONG Wildcard;
        GUID TemplateGuid;
        struct {
            ULONG Size;
            UCHAR Data[68];
        } AccountSid;
    } Value;
} WINBIO_IDENTITY;

typedef struct {
    WINBIO_UNIT_ID UnitId;
    ULONG PoolType;
    ULONG BiometricFactor;
    ULONG SensorSubType;
    ULONG Capabilities;
    unsigned short DeviceInstanceId[256];
    unsigned short Description[256];
    unsigned short Manufacturer[256];
    unsigned short Model[256];
    unsigned short SerialNumber[256];
    struct {
        ULONG MajorVersion, MinorVersion;
    } FirmwareVersion;
} WINBIO_UNIT_SCHEMA;

HRESULT WINAPI WinBioEnumBiometricUnits(ULONG Factor, WINBIO_UNIT_SCHEMA** UnitSchemaArray,
                                        SIZE_T* UnitCount);
HRESULT WINAPI WinBioOpenSession(ULONG Factor, ULONG PoolType, ULONG Flags,
                                 WINBIO_UNIT_ID* UnitArray, SIZE_T UnitCount, GUID* DatabaseId,
                                 WINBIO_SESSION_HANDLE* SessionHandle);
HRESULT WINAPI WinBioIdentify(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID* UnitId,
                              WINBIO_IDENTITY* Identity, UCHAR* SubFactor, ULONG* RejectDetail);
HRESULT WINAPI WinBioCloseSession(WINBIO_SESSION_HANDLE SessionHandle);
HRESULT WINAPI WinBioFree(void* Address);

#define WINBIO_TYPE_FACIAL_FEATURES 0x00000002u
#define WINBIO_POOL_SYSTEM 1u
#define WINBIO_FLAG_DEFAULT 0u
#define WINBIO_ID_TYPE_SID 3u
#define WINBIO_E_UNKNOWN_ID ((HRESULT)0x80098003u)

/* The simulated service's own exports, looked up at run time: absent from the real one. */
typedef HRESULT(WINAPI* SimCommandFn)(const char* Text);
typedef HRESULT(WINAPI* SimQueryFn)(const char* Text, char* Reply, SIZE_T ReplySize);

static SimCommandFn gSimCommand;
static SimQueryFn gSimQuery;

static void FindSimExports(void) {
#ifdef _WIN32
    HMODULE winbio = GetModuleHandleW(L"winbio.dll");
    if (winbio != NULL) {
        gSimCommand = (SimCommandFn)(void (*)(void))GetProcAddress(winbio, "WinBioSimCommand");
        gSimQuery = (SimQueryFn)(void (*)(void))GetProcAddress(winbio, "WinBioSimQuery");
    }
#else
    /* POSIX's way of turning dlsym's object pointer into a function pointer */
    *(void**)&gSimCommand = dlsym(RTLD_DEFAULT, "WinBioSimCommand");
    *(void**)&gSimQuery = dlsym(RTLD_DEFAULT, "WinBioSimQuery");
#endif
}

static void SidText(const WINBIO_IDENTITY* aIdentity, char* aOut, size_t aOutSize) {
    const UCHAR* sid = aIdentity->Value.AccountSid.Data;
    const ULONG size = aIdentity->Value.AccountSid.Size;
    if (aIdentity->Type != WINBIO_ID_TYPE_SID || size < 8 || size > 68 || sid[0] != 1 ||
        size < 8u + 4u * sid[1]) {
        snprintf(aOut, aOutSize, "(no SID)");
        return;
    }
    unsigned long long authority = 0;
    for (int i = 2; i < 8; ++i) {
        authority = (authority << 8) | sid[i];
    }
    size_t n = (size_t)snprintf(aOut, aOutSize, "S-1-%llu", authority);
    for (int i = 0; i < sid[1] && n < aOutSize; ++i) {
        const UCHAR* p = sid + 8 + 4 * i;
        const unsigned long sub = (unsigned long)p[0] | (unsigned long)p[1] << 8 |
                                  (unsigned long)p[2] << 16 | (unsigned long)p[3] << 24;
        n += (size_t)snprintf(aOut + n, aOutSize - n, "-%lu", sub);
    }
}

int main(void) {
    WINBIO_UNIT_SCHEMA* units = NULL;
    SIZE_T unitCount = 0;
    HRESULT hr = WinBioEnumBiometricUnits(WINBIO_TYPE_FACIAL_FEATURES, &units, &unitCount);
    if (hr != 0 || unitCount == 0) {
        printf("no facial unit (0x%08X)\n", (unsigned)hr);
        return 1;
    }
    printf("facial unit %lu of %lu\n", (unsigned long)units[0].UnitId, (unsigned long)unitCount);
    WinBioFree(units);

    WINBIO_SESSION_HANDLE session = 0;
    hr = WinBioOpenSession(WINBIO_TYPE_FACIAL_FEATURES, WINBIO_POOL_SYSTEM, WINBIO_FLAG_DEFAULT,
                           NULL, 0, NULL, &session);
    if (hr != 0) {
        printf("WinBioOpenSession: 0x%08X\n", (unsigned)hr);
        return 1;
    }
    FindSimExports();
    if (gSimCommand == NULL || gSimQuery == NULL) {
        printf("not the simulated service: identify waits for a real face\n");
    } else if (gSimCommand("SAMPLE SELF\nSAMPLE S-1-5-21-1-2-3-1001") != 0) {
        printf("WinBioSimCommand refused the samples\n");
        return 1;
    }

    int ok = 1;
    const int attempts = gSimCommand != NULL ? 2 : 1;
    for (int i = 0; i < attempts; ++i) {
        WINBIO_UNIT_ID unit = 0;
        WINBIO_IDENTITY identity;
        UCHAR subFactor = 0;
        ULONG rejectDetail = 0;
        memset(&identity, 0, sizeof identity);
        hr = WinBioIdentify(session, &unit, &identity, &subFactor, &rejectDetail);
        if (hr == 0) {
            char sid[200];
            SidText(&identity, sid, sizeof sid);
            printf("identified %s on unit %lu\n", sid, (unsigned long)unit);
            ok = ok && i == 0 && identity.Type == WINBIO_ID_TYPE_SID;
        } else {
            printf("identify: 0x%08X%s\n", (unsigned)hr,
                   hr == WINBIO_E_UNKNOWN_ID ? " (WINBIO_E_UNKNOWN_ID)" : "");
            ok = ok && i == 1 && hr == WINBIO_E_UNKNOWN_ID;
        }
    }
    hr = WinBioCloseSession(session);
    ok = ok && hr == 0;

    if (gSimQuery != NULL) {
        char stats[256] = "";
        gSimQuery("STATS", stats, sizeof stats);
        printf("stats %s\n", stats);
        ok = ok && strncmp(stats, "outstanding=0 ", 14) == 0;
    }
    printf("%s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
