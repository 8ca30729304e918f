/* presence_demo: a client that knows only the biometric framework's public API.
 *
 * It loads winbio.dll, finds the facial unit, opens an asynchronous session with a
 * completion routine, monitors presence and prints one line per completion. Without an
 * argument it stops after the first face has departed (at most 30 seconds); with a number
 * of seconds it runs that long. Then it closes the session, waits for the close completion
 * and, when the library can tell (WinBioSimQuery), checks that no block is outstanding.
 * Exit status 0 when every completion came on a thread other than main's, an open, an
 * arrive, a recognize, a depart and the close were seen, and nothing was left unfreed. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* --- the records and functions this program uses, as the framework publishes them --- */

typedef int32_t HRESULT;
typedef uint32_t WINBIO_UNIT_ID;
typedef uint32_t WINBIO_SESSION_HANDLE;

typedef struct {
    uint32_t Type;
    union {
        uint32_t Null;
        uint8_t TemplateGuid[16];
        struct {
            uint32_t Size;
            uint8_t Data[68];
        } AccountSid;
    } Value;
} WINBIO_IDENTITY; /* 76 bytes */

typedef struct {
    uint32_t Factor;
    uint8_t SubFactor;
    HRESULT Status;
    uint32_t RejectDetail;
    WINBIO_IDENTITY Identity;
    _Alignas(8) uint64_t TrackingId;
    _Alignas(8) uint64_t Ticket;
    uint8_t Properties[348];
    uint32_t AuthorizationSize;
    uint8_t AuthorizationData[32];
} WINBIO_PRESENCE; /* 496 bytes */

typedef struct {
    WINBIO_SESSION_HANDLE SessionHandle;
    uint32_t Operation;
    _Alignas(8) uint64_t SequenceNumber;
    _Alignas(8) int64_t TimeStamp;
    HRESULT ApiStatus;
    WINBIO_UNIT_ID UnitId;
    void* UserData;
    union {
        struct {
            uint32_t ChangeType;
            size_t PresenceCount;
            WINBIO_PRESENCE* PresenceArray;
        } MonitorPresence;
        _Alignas(8) uint8_t Raw[320];
    } Parameters;
} WINBIO_ASYNC_RESULT; /* 360 bytes */

typedef struct {
    WINBIO_UNIT_ID UnitId;
    uint32_t PoolType;
    uint32_t BiometricFactor;
    uint32_t SensorSubType;
    uint32_t Capabilities;
    uint16_t DeviceInstanceId[256];
    uint16_t Description[256];
    uint16_t Manufacturer[256];
    uint16_t Model[256];
    uint16_t SerialNumber[256];
    uint32_t FirmwareMajor;
    uint32_t FirmwareMinor;
} WINBIO_UNIT_SCHEMA; /* 2588 bytes */

_Static_assert(sizeof(WINBIO_IDENTITY) == 76, "WINBIO_IDENTITY");
_Static_assert(sizeof(WINBIO_PRESENCE) == 496, "WINBIO_PRESENCE");
_Static_assert(sizeof(WINBIO_ASYNC_RESULT) == 360, "WINBIO_ASYNC_RESULT");
_Static_assert(sizeof(WINBIO_UNIT_SCHEMA) == 2588, "WINBIO_UNIT_SCHEMA");

typedef void (*PWINBIO_ASYNC_COMPLETION_CALLBACK)(WINBIO_ASYNC_RESULT* AsyncResult);
typedef HRESULT (*EnumBiometricUnitsFn)(uint32_t Factor, WINBIO_UNIT_SCHEMA** UnitSchemaArray,
                                        size_t* UnitCount);
typedef HRESULT (*AsyncOpenSessionFn)(uint32_t Factor, uint32_t PoolType, uint32_t Flags,
                                      WINBIO_UNIT_ID* UnitArray, size_t UnitCount, void* DatabaseId,
                                      uint32_t NotificationMethod, void* TargetWindow,
                                      uint32_t MessageCode,
                                      PWINBIO_ASYNC_COMPLETION_CALLBACK CallbackRoutine,
                                      void* UserData, int32_t AsynchronousOpen,
                                      WINBIO_SESSION_HANDLE* SessionHandle);
typedef HRESULT (*MonitorPresenceFn)(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID UnitId);
typedef HRESULT (*CloseSessionFn)(WINBIO_SESSION_HANDLE SessionHandle);
typedef HRESULT (*FreeFn)(void* Address);
typedef HRESULT (*SimQueryFn)(const char* Line, char* Reply, size_t ReplySize);

enum {
    WINBIO_TYPE_FACIAL_FEATURES = 2,
    WINBIO_POOL_SYSTEM = 1,
    WINBIO_FLAG_DEFAULT = 0,
    WINBIO_ASYNC_NOTIFY_CALLBACK = 1,
    WINBIO_OPERATION_OPEN = 1,
    WINBIO_OPERATION_CLOSE = 2,
    WINBIO_OPERATION_MONITOR_PRESENCE = 29,
    WINBIO_ID_TYPE_SID = 3,
};

static const char* const kChangeNames[] = {"unknown",   "update-all", "arrive",
                                           "recognize", "depart",     "track"};

/* --- state shared with the completion routine ---------------------------------------- */

static pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t gChanged = PTHREAD_COND_INITIALIZER;

static struct {
    pthread_t mainThread;
    FreeFn free;
    int opened, closed, arrived, recognized, departed;
    int onMainThread, failures;
} g;

static void SidText(const uint8_t* sid, uint32_t size, char* out, size_t outSize) {
    if (size < 8 || sid[0] != 1 || size < 8u + 4u * sid[1]) {
        snprintf(out, outSize, "(invalid SID)");
        return;
    }
    uint64_t authority = 0;
    for (int i = 2; i < 8; ++i) {
        authority = (authority << 8) | sid[i];
    }
    int n = snprintf(out, outSize, "S-1-%llu", (unsigned long long)authority);
    for (int i = 0; i < sid[1] && n > 0 && (size_t)n < outSize; ++i) {
        const uint8_t* p = sid + 8 + 4 * (size_t)i;
        const uint32_t sub =
            (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
        n += snprintf(out + n, outSize - (size_t)n, "-%u", sub);
    }
}

static void Completion(WINBIO_ASYNC_RESULT* result) {
    pthread_mutex_lock(&gLock);
    if (pthread_equal(pthread_self(), g.mainThread)) {
        ++g.onMainThread;
    }
    if (result->ApiStatus < 0) {
        ++g.failures;
    }
    switch (result->Operation) {
        case WINBIO_OPERATION_OPEN:
            printf("open session=%u status=0x%08X\n", result->SessionHandle,
                   (unsigned)result->ApiStatus);
            ++g.opened;
            break;
        case WINBIO_OPERATION_CLOSE:
            printf("close session=%u status=0x%08X\n", result->SessionHandle,
                   (unsigned)result->ApiStatus);
            ++g.closed;
            break;
        case WINBIO_OPERATION_MONITOR_PRESENCE: {
            const uint32_t change = result->Parameters.MonitorPresence.ChangeType;
            const char* name = change < 6 ? kChangeNames[change] : "?";
            const size_t count = result->Parameters.MonitorPresence.PresenceCount;
            const WINBIO_PRESENCE* first =
                count > 0 ? &result->Parameters.MonitorPresence.PresenceArray[0] : NULL;
            if (first == NULL) {
                printf("%s faces=0\n", name);
                break;
            }
            printf("%s track=%llu", name, (unsigned long long)first->TrackingId);
            if (change == 5) {
                printf(" detail=0x%08X", first->RejectDetail);
            }
            if (change == 3) {
                if (first->Identity.Type == WINBIO_ID_TYPE_SID) {
                    char sid[200];
                    SidText(first->Identity.Value.AccountSid.Data,
                            first->Identity.Value.AccountSid.Size, sid, sizeof sid);
                    printf(" %s", sid);
                } else {
                    printf(" unknown");
                }
                ++g.recognized;
            }
            if (count > 1) {
                printf(" faces=%zu", count);
            }
            printf("\n");
            g.arrived += change == 2;
            g.departed += change == 4;
            break;
        }
        default:
            printf("operation=%u status=0x%08X\n", result->Operation, (unsigned)result->ApiStatus);
            break;
    }
    fflush(stdout);
    g.free(result); /* before anyone is told, so that a count taken afterwards sees it freed */
    pthread_cond_broadcast(&gChanged);
    pthread_mutex_unlock(&gLock);
}

/* Waits until *counter is non-zero or the deadline passes. */
static int WaitFor(const int* counter, const struct timespec* deadline) {
    pthread_mutex_lock(&gLock);
    while (*counter == 0) {
        if (pthread_cond_timedwait(&gChanged, &gLock, deadline) != 0) {
            break;
        }
    }
    const int seen = *counter;
    pthread_mutex_unlock(&gLock);
    return seen;
}

static struct timespec After(double seconds) {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_sec += (time_t)seconds;
    t.tv_nsec += (long)((seconds - (double)(time_t)seconds) * 1e9);
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

int main(int argc, char** argv) {
    const double runFor = argc > 1 ? atof(argv[1]) : 0.0;
    g.mainThread = pthread_self();
    setvbuf(stdout, NULL, _IOLBF, 0);

    void* library = dlopen("winbio.dll", RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        /* No other thread of this program loads libraries. */
        fprintf(stderr, "cannot load winbio.dll: %s\n",
                dlerror()); /* NOLINT(concurrency-mt-unsafe) */
        return 2;
    }
    /* POSIX's way of turning dlsym's object pointer into a function pointer */
    EnumBiometricUnitsFn enumUnits;
    AsyncOpenSessionFn asyncOpen;
    MonitorPresenceFn monitor;
    CloseSessionFn closeSession;
    SimQueryFn query;
    *(void**)&enumUnits = dlsym(library, "WinBioEnumBiometricUnits");
    *(void**)&asyncOpen = dlsym(library, "WinBioAsyncOpenSession");
    *(void**)&monitor = dlsym(library, "WinBioMonitorPresence");
    *(void**)&closeSession = dlsym(library, "WinBioCloseSession");
    *(void**)&g.free = dlsym(library, "WinBioFree");
    *(void**)&query = dlsym(library, "WinBioSimQuery");
    if (!enumUnits || !asyncOpen || !monitor || !closeSession || !g.free) {
        fprintf(stderr, "winbio.dll lacks a function this program needs\n");
        return 2;
    }

    WINBIO_UNIT_SCHEMA* units = NULL;
    size_t unitCount = 0;
    HRESULT hr = enumUnits(WINBIO_TYPE_FACIAL_FEATURES, &units, &unitCount);
    if (hr != 0 || unitCount == 0) {
        fprintf(stderr, "no facial unit (status 0x%08X)\n", (unsigned)hr);
        return 1;
    }
    const WINBIO_UNIT_ID unit = units[0].UnitId;
    printf("unit %u of %zu\n", unit, unitCount);
    g.free(units);

    WINBIO_SESSION_HANDLE session = 0;
    hr = asyncOpen(WINBIO_TYPE_FACIAL_FEATURES, WINBIO_POOL_SYSTEM, WINBIO_FLAG_DEFAULT, NULL, 0,
                   NULL, WINBIO_ASYNC_NOTIFY_CALLBACK, NULL, 0, Completion, NULL, 1, &session);
    if (hr != 0) {
        fprintf(stderr, "WinBioAsyncOpenSession failed: 0x%08X\n", (unsigned)hr);
        return 1;
    }
    struct timespec deadline = After(10);
    if (!WaitFor(&g.opened, &deadline)) {
        fprintf(stderr, "no open completion\n");
        return 1;
    }
    hr = monitor(session, unit);
    if (hr != 0) {
        fprintf(stderr, "WinBioMonitorPresence failed: 0x%08X\n", (unsigned)hr);
        return 1;
    }

    if (runFor > 0) {
        deadline = After(runFor);
        pthread_mutex_lock(&gLock);
        while (pthread_cond_timedwait(&gChanged, &gLock, &deadline) == 0) {
        }
        pthread_mutex_unlock(&gLock);
    } else {
        deadline = After(30);
        WaitFor(&g.departed, &deadline);
    }

    hr = closeSession(session);
    if (hr != 0) {
        fprintf(stderr, "WinBioCloseSession failed: 0x%08X\n", (unsigned)hr);
        return 1;
    }
    deadline = After(10);
    WaitFor(&g.closed, &deadline);

    int ok = g.onMainThread == 0 && g.opened == 1 && g.closed == 1;
    if (runFor <= 0) {
        ok = ok && g.arrived > 0 && g.recognized > 0 && g.departed > 0;
    }
    if (query != NULL) {
        char stats[256] = "";
        query("STATS", stats, sizeof stats);
        printf("stats %s\n", stats);
        ok = ok && strncmp(stats, "outstanding=0 ", 14) == 0;
    }
    printf("%s: %d arrive, %d recognize, %d depart, %d on the main thread\n", ok ? "ok" : "FAILED",
           g.arrived, g.recognized, g.departed, g.onMainThread);
    return ok ? 0 : 1;
}
