// The stack frame inside the stack: the process lock, the clock, thread priorities and the table
// through which the frame reaches the protocol modules.
#pragma once

#include <cstdint>
#include <mutex>
#include <new>

#include "kinetra/nodestack/nodestack.h"
#include "kinetra/platform/platform.h"

namespace kinetra::nodestack {

inline constexpr std::uint32_t kCcmNotDue = 0xFFFFFFFFu;

// CANopen values several modules use (beside the NMT_ and SDO_ABORT_ values of nodestack.h).
inline constexpr std::uint32_t kCobIdNotValid = 0x80000000u;  // bit 31 of a COB-ID entry
inline constexpr std::uint8_t kMaxNodeId = 127;
// Bits of the error register 0x1001.
inline constexpr std::uint8_t kErrGeneric = 0x01;
inline constexpr std::uint8_t kErrCommunication = 0x10;
// Abort codes of refused dictionary accesses.
inline constexpr std::uint32_t kAbortNoAccess = 0x06010000;
inline constexpr std::uint32_t kAbortReadOnly = 0x06010002;
inline constexpr std::uint32_t kAbortParameter = 0x06040043;
inline constexpr std::uint32_t kAbortSubindex = 0x06090011;
inline constexpr std::uint32_t kAbortValue = 0x06090030;

// An object made on first use in static storage and never destroyed: it outlives every static
// destructor, among them the library guard that shuts a running stack down at unload or exit.
template <typename T, int Tag = 0>
T& Persistent() {
    alignas(T) static unsigned char storage[sizeof(T)];
    static T* object = new (storage) T();
    return *object;
}

// The stack's locks. They exist for the life of the process; the process lock is recursive because
// the COB table functions take it and run on the process thread as well.
std::recursive_mutex& CcmProcessLock();
std::recursive_mutex& SdocProcessLock();
std::recursive_mutex& PdoProcessLock();

// CcmProcessLock, then a module's lock (SdocProcessLock or PdoProcessLock): the one order in which
// every thread takes them, the process thread and the lock exports too. Released in reverse.
class CcmModuleLock {
  public:
    explicit CcmModuleLock(std::recursive_mutex& module) : process_(CcmProcessLock()), module_(module) {}
    CcmModuleLock(const CcmModuleLock&) = delete;
    CcmModuleLock& operator=(const CcmModuleLock&) = delete;

  private:
    std::lock_guard<std::recursive_mutex> process_;
    std::lock_guard<std::recursive_mutex> module_;
};

// The stack clock in 0.1 ms units, wrapping; compare with unsigned differences.
std::uint32_t CcmGetTime();

// A record priority as the platform applies it: 1 highest, 2 time-critical, else normal.
platform::ThreadPriority CcmThreadPriority(std::uint8_t priority);

// Maps a wait result to its wake flag; the stop handle gives a negative value, others 0.
int CcmHandleFlag(int waitResult);

// One protocol module as the frame drives it. Every entry may be null: a module that is not there
// takes no part in start-up, processing, state changes or shut-down.
struct CcmModule {
    int (*AddInstance)(CcmModuleParams* params);  // takes its part of the module parameters
    int (*Process)(std::uint32_t* nextDue);       // in: smallest so far, out: lowered to its own
    int (*NmtEvent)(int event);
    int (*DeleteInstance)();  // frees the module's COBs (the SDO server aborts its transfers)
};

// The protocol modules and the few services of theirs the frame calls by name.
struct CcmModules {
    CcmModule obd, lssm, nmt, nmtm, hbc, hbp, emcp, emcc, sdos, sdoc, pdo;
    // Object dictionary: address of an entry's value; reload an area's defaults.
    int (*ObdGetEntry)(std::uint16_t index, std::uint8_t subindex, void** value);
    int (*ObdAccessOdPart)(std::uint8_t parts, std::uint8_t operation);
    // NMT: apply a command to the master itself (0 = its own initialisation).
    int (*NmtExecCommand)(std::uint32_t command);
    // Emergency producer: code, error register and the error-history information.
    int (*EmcpSendEmergency)(std::uint16_t code, std::uint8_t errorRegister, std::uint32_t info);
    // PDOs and SYNC.
    int (*PdoProcessSync)(std::uint32_t* nextDue);
    int (*PdoProcessCheckVar)();  // non-zero: a variable changed, asynchronous PDOs are due
    // Object dictionary services of the PDO module: look-up (with the subindex accessed), the
    // variable record a mapping value addresses (an array element by the value's subindex), an
    // entry's size, packing into and out of the CANopen layout, local read and write, and the
    // binding of module records.
    int (*ObdLookUp)(std::uint16_t index, std::uint8_t subindex, const ObdIndexRecord** record,
                     const ObdSubEntry** entry, std::uint8_t* subindexOut);
    ObdVarRecord* (*ObdGetVarEntryMapp)(const ObdSubEntry* entry, std::uint32_t mapping);
    std::uint32_t (*ObdGetObjectSize)(const ObdSubEntry* entry, std::uint8_t subindex);
    int (*ObdGetNumObjectData)(void* destination, const void* source, std::uint8_t type);
    int (*ObdSetNumObjectData)(void* destination, const void* source, std::uint8_t type);
    int (*ObdWriteEntry)(std::uint16_t index, std::uint8_t subindex, const void* data, std::uint32_t size);
    int (*ObdReadEntry)(std::uint16_t index, std::uint8_t subindex, void* buffer, std::uint32_t* size);
    int (*ObdInitModuleTab)(const ObdModuleTab* table);
};

// Dictionary areas for ObdAccessOdPart, and its defaults operation.
inline constexpr std::uint8_t kObdPartCommunication = 0x01;
inline constexpr std::uint8_t kObdPartManufacturer = 0x02;
inline constexpr std::uint8_t kObdPartProfile = 0x04;
inline constexpr std::uint8_t kObdLoadDefaults = 2;

// Closes the bridge library bound for the stack, if any; only once the stack has stopped.
void CdrvReleaseBridge();

// Sets the modules for the next start (kept, not copied); null: the stack's own.
void CcmUseModules(const CcmModules* modules);

// The stack's own protocol modules (Modules.cpp); NMT and PDO fill their parts.
const CcmModules& CcmStackModules();
void NmtFillModules(CcmModules& modules);
void PdoFillModules(CcmModules& modules);

// The modules in use: those set by CcmUseModules, else the stack's own.
const CcmModules& CcmActiveModules();

// Replaces the stack clock (0.1 ms units) for tests; null: the steady clock.
void CcmUseClock(std::uint32_t (*clock)());

// Frees a module's COB, if its record holds one, and marks the record as holding none.
inline void CcmFreeCob(CobParam& cob) {
    if (cob.handle != COB_NO_HANDLE) {
        CobUndefine(cob.handle);
    }
    CobResetParam(&cob);
}

// Handles the frames waiting in the driver layer's receive queues on the calling thread (the
// bridge's receive thread, from the driver event), as the process thread does on its receive wake:
// each goes to its COB's callback, with CcmProcessLock held. Only when that lock is free at once
// (its holder may be closing the bridge, which waits for the calling thread) and the protocol
// modules run; false when it did nothing.
bool CcmProcessReceivedHere();

// Hands up to `limit` frames waiting in the driver layer to their COBs, as CobProcessRecvQueue does
// but without the CAN status report and with no budget for queue B (under the process lock, which
// it takes). A failed read ends it unreported: the receive turn reports it.
int CobTakeReceived(std::uint32_t limit);

// CcmProcessLock, taken (waiting for it) only while the protocol modules run: between the process
// thread's start-up and the shut-down. Not owned when they do not run.
std::unique_lock<std::recursive_mutex> CcmLockWhileRunning();

// The SDO client's timer fires at the latest `due` (0.1 ms) from now; under the process lock.
void CcmSdocDueIn(std::uint32_t due);

// Raises an application event (CcmAppEventCallback of the start-up record), if one is set.
int CcmRaiseAppEvent(int source, int event, std::uintptr_t info, int a, int b);

// Passes an event to the application's event callback, if any; its result, else 0.
int CcmRaiseAppEvent(int source, int event, std::uintptr_t info, int a, int b);

// The NMT module's state-change callback of the frame.
int CcmNmtStateChanged(int event);

}  // namespace kinetra::nodestack

// The CAN event callback of the COB layer, NMT and PDOs (the stack's own; not exported).
extern "C" int CcmCanEvent(void* info, int code);
