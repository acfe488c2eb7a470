// kinetra_sim: simulated drives of the families k204 and k388 on a serial line, for tests,
// benchmarks and the kinetra-drivesim tool. The drive model comes from kinetra_simdrive
// (sim/model/), the serial front-end from kinetra_sim itself (sim/serial/).
//
// - SimDrive.h: the drive model (registers, non-volatile memory, power, CiA 402 state machine,
//   drive faults); no transport.
// - SerialLine.h: the serial front-end, a pseudo-terminal on which drives answer the register
//   text-line protocol (TextLine.h), with line-time emulation (WakeLead.h) and line faults.
// - RegisterRequest.h: the drive side of the register protocol, shared by its encodings.
// - DriveOption.h: the drive descriptions of kinetra-drivesim's command line.
// - SimConstants.h, Cia402.h: the named codes and the state machine's transition table.
//
// Threads: a SimDrive may be used from any thread (one mutex per drive; its listeners run on the
// thread that caused the event, under that mutex). A SerialLine runs one line thread of its own,
// started by its constructor and joined by its destructor; its public members may be called from
// any thread and never wait for the line thread.
//
// In a test: SerialLine line; auto drive = line.AddDrive({.family = DriveFamily::kK204,
// .nodeId = 1}); open line.SlavePath() (or set KINETRA_SERIAL_PORTS to it) and talk.
#pragma once

#include "kinetra/sim/Cia402.h"
#include "kinetra/sim/DriveOption.h"
#include "kinetra/sim/RegisterRequest.h"
#include "kinetra/sim/SerialLine.h"
#include "kinetra/sim/SimConstants.h"
#include "kinetra/sim/SimDrive.h"
#include "kinetra/sim/TextLine.h"
