// The protocol modules of the stack as the frame drives them.
#include "Ccm.h"
#include "Lss.h"
#include "Emcy.h"
#include "Hb.h"
#include "Obd.h"
#include "Sdoc.h"
#include "Sdos.h"

namespace kinetra::nodestack {

const CcmModules& CcmStackModules() {
    static const CcmModules modules = [] {
        CcmModules m{};
        m.obd = {&ObdStart, nullptr, nullptr, nullptr};
        m.ObdGetEntry = &ObdEntryValue;
        m.ObdAccessOdPart = &::ObdAccessOdPart;
        m.ObdLookUp = &::ObdGetEntry;
        m.ObdGetVarEntryMapp = &::ObdGetVarEntryMapp;
        m.ObdGetObjectSize = &::ObdGetObjectSize;
        m.ObdGetNumObjectData = &::ObdGetNumObjectData;
        m.ObdSetNumObjectData = &::ObdSetNumObjectData;
        m.ObdWriteEntry = &::ObdWriteEntry;
        m.ObdReadEntry = &::ObdReadEntry;
        m.ObdInitModuleTab = &::ObdInitModuleTab;
        m.lssm = {&LssmStart, &::LssmProcess, nullptr, &::LssmDeleteInstance};
        m.sdoc = {&SdocStart, &::SdocProcess, &::SdocNmtEvent, &::SdocDeleteInstance};
        NmtFillModules(m);
        PdoFillModules(m);
        m.sdos = {&SdosStart, &::SdosProcess, &::SdosNmtEvent, &::SdosDeleteInstance};
        m.emcp = {&EmcpStart, nullptr, &::EmcpNmtEvent, &::EmcpDeleteInstance};
        m.emcc = {&EmccStart, nullptr, &::EmccNmtEvent, &::EmccDeleteInstance};
        m.EmcpSendEmergency = &EmcpFrameEmergency;
        m.hbc = {&HbcStart, &::HbcProcess, &::HbcNmtEvent, &::HbcDeleteInstance};
        m.hbp = {&HbpStart, &::HbpProcess, &::HbpNmtEvent, &::HbpDeleteInstance};
        return m;
    }();
    return modules;
}

}  // namespace kinetra::nodestack
