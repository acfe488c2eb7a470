// libnodestack.so exports exactly the names of its interface, each found with dlsym, and loads
// without the bridge beside it.
#include <gtest/gtest.h>

#include <elf.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "kinetra/platform/platform.h"

namespace {

const char kAnchor = 0;

const std::set<std::string> kExports = {
    "CcmInitCANopen",
    "CcmShutDownCANopen",
    "CcmConnectToNet",
    "CcmSendThreadEvent",
    "CcmRegisterErrorCallback",
    "CcmEnterCriticalSectionCcmProcess",
    "CcmLeaveCriticalSectionCcmProcess",
    "CcmEnterCriticalSectionSdocProcess",
    "CcmLeaveCriticalSectionSdocProcess",
    "CcmEnterCriticalSectionPdoProcess",
    "CcmLeaveCriticalSectionPdoProcess",
    "CopGetStackVersion",
    "CcmCanEvent",
    "CdrvInit",
    "CdrvAddInstance",
    "CdrvDeleteInstance",
    "CdrvSetBaudrate",
    "CdrvReset",
    "CdrvDefineCanId",
    "CdrvUndefineCanId",
    "CdrvWriteMsg",
    "CdrvReadMsg",
    "CdrvReleaseMsg",
    "CdrvGetStatus",
    "CdrvResetStatus",
    "CdrvClearRtr",
    "CdrvGetDiagnostic",
    "CdrvUpdateMsg",
    "CobInit",
    "CobAddInstance",
    "CobDeleteInstance",
    "CobCheck",
    "CobDefine",
    "CobUndefine",
    "CobSetParam",
    "CobResetParam",
    "CobClearRtr",
    "CobSend",
    "CobProcessRecvQueue",
    "CobProcessMsg",
    "CobProcessCANState",
};

std::string LibraryPath() {
    return kinetra::platform::ModuleFolder(&kAnchor) + "/libnodestack.so";
}

// The defined global and weak names of the file's dynamic symbol table.
std::set<std::string> DynamicExports(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::set<std::string> names;
    if (image.size() < sizeof(Elf64_Ehdr)) {
        return names;
    }
    const auto* header = reinterpret_cast<const Elf64_Ehdr*>(image.data());
    if (header->e_ident[EI_CLASS] != ELFCLASS64 || header->e_shoff == 0 ||
        header->e_shoff + header->e_shnum * sizeof(Elf64_Shdr) > image.size()) {
        return names;
    }
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image.data() + header->e_shoff);
    for (int i = 0; i < header->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_DYNSYM) {
            continue;
        }
        const Elf64_Shdr& strings = sections[sections[i].sh_link];
        const auto* symbols = reinterpret_cast<const Elf64_Sym*>(image.data() + sections[i].sh_offset);
        const std::size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
        for (std::size_t s = 0; s < count; ++s) {
            const unsigned char binding = ELF64_ST_BIND(symbols[s].st_info);
            if (symbols[s].st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK)) {
                continue;
            }
            names.insert(image.data() + strings.sh_offset + symbols[s].st_name);
        }
    }
    return names;
}

TEST(NodestackExports, EveryNameIsFoundWithDlsym) {
    kinetra::platform::Library library;
    ASSERT_TRUE(library.Open(LibraryPath())) << library.Error();
    for (const std::string& name : kExports) {
        EXPECT_NE(library.Symbol(name.c_str()), nullptr) << name;
    }
}

TEST(NodestackExports, NothingElseIsExported) {
    EXPECT_EQ(DynamicExports(LibraryPath()), kExports);
    kinetra::platform::Library library;
    ASSERT_TRUE(library.Open(LibraryPath())) << library.Error();
    for (const char* hidden : {"WaitForAny", "_ZN7kinetra9nodestack13CdrvUseBridgeEPKNS0_10CdrvBridgeE",
                               "_ZN7kinetra9nodestack13CcmUseModulesEPKNS0_10CcmModulesE"}) {
        EXPECT_EQ(library.Symbol(hidden), nullptr) << hidden;
    }
}

TEST(NodestackExports, VersionThroughTheLibrary) {
    kinetra::platform::Library library;
    ASSERT_TRUE(library.Open(LibraryPath())) << library.Error();
    const auto version = reinterpret_cast<int (*)()>(library.Symbol("CopGetStackVersion"));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version(), 0x3005);
}

}  // namespace
