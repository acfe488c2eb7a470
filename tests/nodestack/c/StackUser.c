/* An outside user of the stack, written in C: loads libnodestack.so from the folder it is given,
 * binds the exports it needs by name, starts the stack on the Vcigate back-end with a small
 * dictionary of its own, reads and writes that dictionary, watches node 5's emergencies through
 * the stack's relay as the header describes it, switches its heartbeat on, waits for one emergency
 * and stops the stack when its standard input ends. Prints what it did, one line per step; exits 0
 * when every step gave the expected result. */
#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "kinetra/nodestack/nodestack.h"

typedef int (*InitFn)(const CcmInitRecord* record, uint32_t reserved);
typedef int (*NoArgFn)(void);
typedef int (*NullInitFn)(const void* params);
typedef int (*WriteFn)(uint16_t index, uint8_t subindex, const void* data, uint32_t size);
typedef int (*ReadFn)(uint16_t index, uint8_t subindex, void* buffer, uint32_t* size);
typedef int (*ConfigHbpFn)(uint16_t ms);
typedef int (*DefineProducersFn)(const uint8_t* nodes, uint8_t count);

static void* library;
static int failures;

/* Binds an export by name; a missing one counts as a failure. */
static void* Bind(const char* name) {
    void* symbol = dlsym(library, name);
    if (symbol == NULL) {
        printf("missing %s\n", name);
        ++failures;
    }
    return symbol;
}

#define BIND(type, variable, name)            \
    type variable = NULL;                     \
    do {                                      \
        void* symbol_ = Bind(name);           \
        memcpy(&variable, &symbol_, sizeof variable); \
    } while (0)

static void Check(int ok, const char* what) {
    if (!ok) {
        printf("failed: %s\n", what);
        ++failures;
    }
}

/* The user's own text for the results it expects. */
static const char* CodeName(int code) {
    switch (code) {
        case CCM_OK:
            return "CCM_OK";
        case OBD_ERR_INDEX:
            return "OBD_ERR_INDEX";
        case OBD_ERR_SIZE:
            return "OBD_ERR_SIZE";
        case CCM_ERR_BRIDGE_REFUSED:
            return "CCM_ERR_BRIDGE_REFUSED";
        default:
            return "another CcmErrorCode";
    }
}

/* The dictionary: device type, error register, heartbeat producer time, one value of the user. */
static const uint32_t deviceTypeDefault = 0x00020192;
static uint32_t deviceType;
static uint8_t errorRegister;
static const uint16_t noHeartbeat = 0;
static uint16_t producerTime;
static const uint32_t userDefault = 0x12345678;
static uint32_t userValue;
static const uint32_t endMarker = OBD_END_MARKER;

static const ObdSubEntry deviceTypeEntry[] = {{0, OBD_UNSIGNED32, OBD_READ, &deviceTypeDefault, &deviceType}};
static const ObdSubEntry errorRegisterEntry[] = {{0, OBD_UNSIGNED8, OBD_READ, NULL, &errorRegister}};
static const ObdSubEntry producerTimeEntry[] = {
    {0, OBD_UNSIGNED16, OBD_READ | OBD_WRITE, &noHeartbeat, &producerTime}};
static const ObdSubEntry userEntry[] = {{0, OBD_UNSIGNED32, OBD_READ | OBD_WRITE, &userDefault, &userValue}};

static ObdIndexRecord communication[4];
static ObdIndexRecord manufacturer[2];

/* The frame queues and COB tables the stack works in, and the emergency consumer's records. */
static CdrvFrame queueA[10], queueB[10], ring1[10], ring2[10];
static CobEntry receiveCobs[130], transmitCobs[130];
static EmccRecord producers[2];

static int Configure(CcmModuleParams* params) {
    params->driver.queueA = queueA;
    params->driver.queueASlots = 10;
    params->driver.queueB = queueB;
    params->driver.queueBSlots = 10;
    params->driver.ring1 = ring1;
    params->driver.ring1Slots = 10;
    params->driver.ring2 = ring2;
    params->driver.ring2Slots = 10;
    params->cob.receive = receiveCobs;
    params->cob.receiveCount = 130;
    params->cob.transmit = transmitCobs;
    params->cob.transmitCount = 130;
    params->obdCommunication = communication;
    params->obdManufacturer = manufacturer;
    params->emccTable = producers;
    params->emccCount = 2;
    return 0;
}

static atomic_int started;
/* The first emergency the relay reported: its node id and the 8 bytes it pointed at. */
static atomic_int emergencyNode;
static uint8_t emergencyBytes[8];

static int AppEvent(int source, int event, uintptr_t info, int a, int b) {
    (void)a;
    (void)b;
    if (source == CCM_SOURCE_STARTED) {
        atomic_store(&started, 1);
    } else if (source == CCM_SOURCE_EMCC && atomic_load(&emergencyNode) == 0) {
        /* The header: the node id is the event, the bytes' address the pointer-wide info. */
        memcpy(emergencyBytes, (const void*)info, sizeof emergencyBytes);
        atomic_store(&emergencyNode, event);
    }
    return 0;
}

/* Waits up to ten seconds for a flag the stack's process thread sets. */
static int WaitFor(atomic_int* flag) {
    const struct timespec step = {0, 1000000};
    for (int i = 0; i < 10000 && atomic_load(flag) == 0; ++i) {
        nanosleep(&step, NULL);
    }
    return atomic_load(flag);
}

/* Lines about the records, for a comparison with the C++ view of the same header. */
static void PrintLayout(void) {
    printf("layout CcmInitRecord %zu %zu\n", sizeof(CcmInitRecord), offsetof(CcmInitRecord, appEvent));
    printf("layout CcmModuleParams %zu %zu\n", sizeof(CcmModuleParams), offsetof(CcmModuleParams, sdocTimeout));
    printf("layout CobParam %zu %zu\n", sizeof(CobParam), offsetof(CobParam, lengthPtr));
    printf("layout ObdSubEntry %zu %zu\n", sizeof(ObdSubEntry), offsetof(ObdSubEntry, current));
    printf("layout HbcRecord %zu %zu\n", sizeof(HbcRecord), offsetof(HbcRecord, configuration));
    printf("layout SdosServer %zu %zu\n", sizeof(SdosServer), offsetof(SdosServer, subindex));
    printf("layout LssIdentifyRange %zu %zu\n", sizeof(LssIdentifyRange), offsetof(LssIdentifyRange, serialHigh));
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <folder of libnodestack.so>\n", argv[0]);
        return 2;
    }
    PrintLayout();
    char path[4096];
    snprintf(path, sizeof path, "%s/libnodestack.so", argv[1]);
    library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        printf("cannot load: %s\n", dlerror());
        return 1;
    }

    BIND(NoArgFn, version, "CopGetStackVersion");
    BIND(InitFn, init, "CcmInitCANopen");
    BIND(NoArgFn, shutDown, "CcmShutDownCANopen");
    BIND(WriteFn, writeObject, "CcmWriteObject");
    BIND(ReadFn, readObject, "CcmReadObject");
    BIND(ConfigHbpFn, configHbp, "CcmConfigHbp");
    BIND(ObdObjectCallback, producerCallback, "HbpCbConfigHeartbeat");
    BIND(NoArgFn, initEmcc, "CcmInitEmcc");
    BIND(DefineProducersFn, defineProducers, "CcmEmccDefineProducerTab");
    if (failures != 0) {
        return 1;
    }
    printf("version 0x%X\n", (unsigned)version());
    Check(version() == COP_STACK_VERSION, "stack version");

    /* A module's Init with a null pointer changes nothing. */
    const char* const inits[] = {"ObdInit", "SdocInit", "SdosInit", "HbcInit", "HbpInit", "EmcpInit"};
    for (size_t i = 0; i < sizeof inits / sizeof inits[0]; ++i) {
        BIND(NullInitFn, moduleInit, inits[i]);
        if (moduleInit != NULL) {
            Check(moduleInit(NULL) == CCM_OK, inits[i]);
        }
    }

    communication[0] = (ObdIndexRecord){0x1000, 1, deviceTypeEntry, NULL};
    communication[1] = (ObdIndexRecord){0x1001, 1, errorRegisterEntry, NULL};
    communication[2] = (ObdIndexRecord){0x1017, 1, producerTimeEntry, producerCallback};
    communication[3] = (ObdIndexRecord){OBD_END_INDEX, 0, (const ObdSubEntry*)(const void*)&endMarker, NULL};
    manufacturer[0] = (ObdIndexRecord){0x2000, 1, userEntry, NULL};
    manufacturer[1] = (ObdIndexRecord){OBD_END_INDEX, 0, NULL, NULL};

    static const uint16_t btrTable[CDRV_BTR_TABLE_SIZE] = {0x1400, 0xFFFF, 0x1C00, 0x1C01, 0x1C03,
                                                          0x1C04, 0x1C09, 0x1C18, 0x1C31};
    CcmInitRecord record;
    memset(&record, 0, sizeof record);
    record.nodeId = 127;
    record.bitTimingIndex = 0; /* 1 Mbit/s */
    record.btrTable = btrTable;
    record.boardType = 18; /* Vcigate */
    record.moduleConfig = Configure;
    record.appEvent = AppEvent;
    record.nmtMaster = 1;
    const int result = init(&record, 0);
    printf("start %s (%d)\n", CodeName(result), result);
    if (result != CCM_OK) {
        return 1;
    }
    Check(WaitFor(&started), "process thread started");

    uint32_t value = 0;
    uint32_t size = sizeof value;
    Check(readObject(0x2000, 0, &value, &size) == CCM_OK && value == userDefault && size == 4, "default read");
    const uint32_t written = 0xABCD;
    Check(writeObject(0x2000, 0, &written, sizeof written) == CCM_OK, "write");
    size = sizeof value;
    Check(readObject(0x2000, 0, &value, &size) == CCM_OK, "read back");
    printf("0x2000 written 0x%08X read 0x%08X\n", (unsigned)written, (unsigned)value);
    Check(value == written && userValue == written, "value read back");
    const uint32_t tooLong[2] = {1, 2};
    const int refused = writeObject(0x2000, 0, tooLong, sizeof tooLong);
    printf("0x2000 write of 8 bytes refused: %s (%d)\n", CodeName(refused), refused);
    Check(refused == OBD_ERR_SIZE && userValue == written, "oversized write");
    const int missing = readObject(0x2001, 0, &value, &size);
    printf("0x2001 read refused: %s (%d)\n", CodeName(missing), missing);
    Check(missing == OBD_ERR_INDEX, "missing object");

    const uint8_t watched = 5;
    Check(initEmcc() == CCM_OK && defineProducers(&watched, 1) == CCM_OK, "emergencies of node 5 watched");
    Check(configHbp(20) == CCM_OK && producerTime == 20, "heartbeat on");
    printf("heartbeat every 20 ms\n");
    fflush(stdout);

    /* The caller sends an emergency of node 5 once it sees the heartbeat. */
    const int node = WaitFor(&emergencyNode);
    printf("emergency of node %d:", node);
    for (size_t i = 0; i < sizeof emergencyBytes; ++i) {
        printf(" %02X", (unsigned)emergencyBytes[i]);
    }
    printf("\n");
    Check(node == watched, "emergency of node 5");

    /* Runs until the caller closes standard input. */
    while (getchar() != EOF) {
    }
    Check(shutDown() == CCM_OK, "shut-down");
    dlclose(library);
    printf("stopped, %d failures\n", failures);
    return failures == 0 ? 0 : 1;
}
